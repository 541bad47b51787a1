# fish completion for vexlin

set -l commands auth http tcp udp start files doctor demo version help

complete -c vexlin -f
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a auth -d 'Check an access token and save it'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a http -d 'Publish a local HTTP service'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a tcp -d 'Publish a local TCP service'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a udp -d 'Publish a local UDP service'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a start -d 'Run every configured tunnel'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a files -d 'Share a directory read-only'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check the connection and the token'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a demo -d 'Run the demonstration web app'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c vexlin -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the usage text'

complete -c vexlin -n '__fish_seen_subcommand_from auth http tcp udp start files doctor' -l token -x -d 'Access token (prefer VEXLIN_TOKEN)'
complete -c vexlin -n '__fish_seen_subcommand_from http tcp udp files' -l name -x -d 'Reserved name'
complete -c vexlin -n '__fish_seen_subcommand_from http tcp udp files' -l endpoint -x -d 'Dashboard endpoint ID'
complete -c vexlin -n '__fish_seen_subcommand_from auth http tcp udp start files doctor demo' -l config -r -F -d 'Configuration file'
complete -c vexlin -n '__fish_seen_subcommand_from demo' -l port -x -d 'Listen port (default 3000)'
complete -c vexlin -n '__fish_seen_subcommand_from files' -x -a '(__fish_complete_directories)'
