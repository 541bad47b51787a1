# fish completion for vexlin-server

# token, name and account are commands only as the first word.
function __vexlin_server_command --description 'Test if the first word is one of the arguments'
    set -l words (commandline -opc)
    set -q words[2]; and contains -- $words[2] $argv
end

# The command's action is wanted until a word other than the store's options and their values
# follows it.
function __vexlin_server_action_wanted --argument-names command
    set -l words (commandline -opc)
    __vexlin_server_command $command; or return 1
    set -l i 3
    while set -q words[$i]
        switch $words[$i]
            case --state --store --store-password-file --rate
                set i (math $i + 1)
            case '-*'
            case '*'
                return 1
        end
        set i (math $i + 1)
    end
end

complete -c vexlin-server -f
complete -c vexlin-server -n __fish_is_first_arg -a token -d 'Add, list or revoke access tokens'
complete -c vexlin-server -n __fish_is_first_arg -a name -d 'List or release reserved names, or set who may reach them'
complete -c vexlin-server -n '__vexlin_server_action_wanted token' -a add -d 'Make a new token for an account'
complete -c vexlin-server -n '__vexlin_server_action_wanted token' -a list -d 'List the tokens'
complete -c vexlin-server -n '__vexlin_server_action_wanted token' -a revoke -d 'Revoke the tokens of an account or digest prefix'
complete -c vexlin-server -n '__vexlin_server_action_wanted name' -a list -d 'List the reserved names'
complete -c vexlin-server -n '__vexlin_server_action_wanted name' -a policy -d 'Show or set who may reach the tunnel of a name'
complete -c vexlin-server -n '__vexlin_server_action_wanted name' -a release -d 'Drop the reservation of a name'
complete -c vexlin-server -n __fish_is_first_arg -a account -d 'List, show or set the rates of accounts'
complete -c vexlin-server -n '__vexlin_server_action_wanted account' -a list -d 'List the accounts and their rates'
complete -c vexlin-server -n '__vexlin_server_action_wanted account' -a show -d 'Show the rate of an account'
complete -c vexlin-server -n '__vexlin_server_action_wanted account' -a set -d 'Set the rate of an account'
complete -c vexlin-server -n '__vexlin_server_command account' -l rate -x -a 'unlimited default' -d 'Bytes per second, each way'

complete -c vexlin-server -l state -r -F -d 'State file'
complete -c vexlin-server -l store -x -d 'PostgreSQL URI of the state (postgresql://...)'
complete -c vexlin-server -l store-password-file -r -F -d 'File of the database password'

set -l server 'not __vexlin_server_command token name account'
complete -c vexlin-server -n $server -l listen -x -d 'Address to listen on (default 127.0.0.1:7080)'
complete -c vexlin-server -n $server -l tokens -r -F -d 'Token file'
complete -c vexlin-server -n $server -l node-id -x -d 'Id of this node of several (letters and digits)'
complete -c vexlin-server -n $server -l node-address -x -d 'Where the other nodes reach this one (HOST:PORT)'
complete -c vexlin-server -n $server -l cluster-secret-file -r -F -d 'File of the secret the nodes share'
complete -c vexlin-server -n $server -l lease -x -d 'How long a node holds its id (default 10s)'
complete -c vexlin-server -n $server -l domain -x -d 'Domain of the tunnels (default localhost)'
complete -c vexlin-server -n $server -l tcp-ports -x -d 'Ports for tcp tunnels (FIRST-LAST or 0)'
complete -c vexlin-server -n $server -l udp-ports -x -d 'Ports for udp tunnels (FIRST-LAST or 0)'
complete -c vexlin-server -n $server -l udp-idle -x -d 'Seconds a silent UDP visitor keeps its stream'
complete -c vexlin-server -n $server -l max-pending-streams -x -d 'Streams of a tunnel waiting for the client'
complete -c vexlin-server -n $server -l max-udp-flows -x -d 'Visitors of a udp tunnel'
complete -c vexlin-server -n $server -l udp-queue -x -d 'Datagrams of a udp visitor waiting for the client'
complete -c vexlin-server -n $server -l control-queue -x -d 'Bytes that may wait for the client of a tunnel'
complete -c vexlin-server -n $server -l head-timeout -x -d 'Seconds for a request head'
complete -c vexlin-server -n $server -l stream-wait -x -d 'Seconds a stream waits for its data connection'
complete -c vexlin-server -n $server -l stall-limit -x -d 'Seconds a stalled stream may hold bytes for its client'
complete -c vexlin-server -n $server -l tls-cert -r -F -d 'Certificate chain (PEM)'
complete -c vexlin-server -n $server -l tls-key -r -F -d 'Private key (PEM)'
complete -c vexlin-server -n $server -l tls-dir -r -a '(__fish_complete_directories)' -d 'Directory of NAME.crt and NAME.key pairs'
complete -c vexlin-server -n $server -l trusted-proxy -x -d 'Proxy whose forwarding headers are extended (CIDR)'
complete -c vexlin-server -n $server -l accept-proxy-protocol -x -d 'Balancer that sends a PROXY header (CIDR)'
complete -c vexlin-server -n $server -l max-names-per-account -x -d 'Names an account may reserve'
complete -c vexlin-server -n $server -l max-tunnels-per-account -x -d 'Tunnels an account may have open'
complete -c vexlin-server -n $server -l account-rate -x -d 'Bytes per second of each account, each way'
complete -c vexlin-server -n $server -l name-ttl -x -d 'Unused reservations lapse after (30d, 12h, 90m, 45s)'
complete -c vexlin-server -n $server -l metrics -x -d 'Address of GET /metrics'
complete -c vexlin-server -n $server -l drain -x -d 'Seconds open streams may run on at shutdown'
complete -c vexlin-server -n $server -l threads -x -d 'Event loops'
complete -c vexlin-server -n $server -l help -d 'Print the usage text'
