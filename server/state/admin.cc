/*
 * Runs the operator's token, name and account commands against the server's store and turns the
 * outcome into a process exit status. runAdmin() has parse() turn the arguments into a Command,
 * then runOnStore() opens the store and hands it to the handler for the command's first word.
 * Unknown or misplaced options are reported by parse() before the store is opened, while the
 * handlers check their own operand counts and actions. A Status that holds an error travels back
 * up to runAdmin(), the one place that prints it; an empty Status is success.
 */
#include "state/admin.h"

#include <ctime>
#include <fstream>
#include <functional>

#include "base/error.h"
#include "base/log.h"
#include "net/frame.h"
#include "rate.h"
#include "state/state.h"
#include "state/store.h"

namespace vexlin::server {
namespace {

struct Command {
  std::string word;  // token or name
  std::string action;
  std::vector<std::string> operands;
  std::string stateFile;
  bool defaultStateFile = false;  // no --state: the file the server also takes by default
  std::string store;              // --store URI: the state is in PostgreSQL
  std::string storePasswordFile;
  // name policy: what the options change; the parts not given stay as they are.
  struct PolicyChange {
    // Set by each policy option, --clear included: parse() uses it to refuse them with other
    // commands, policyCommand() to tell a change from a mere display.
    bool given = false;
    bool clear = false;
    // Unset means no --allow was given, which leaves the list alone (unless --clear empties it);
    // once set, it replaces the stored list whole instead of adding to it.
    std::optional<std::vector<AddressRange>> allow;
    std::optional<std::vector<AddressRange>> deny;
    std::string basicAuthFile;
    std::optional<ProxyVersion> proxyProtocol;
  } policy;
  std::string rate;  // account set --rate
  bool rateGiven = false;
};

// An option of `name policy`; false when `option` is none of them.
Result<bool> policyOption(Command::PolicyChange& change, const std::string& option,
                          const std::function<Result<std::string>()>& value) {
  // Answered before value() is called: --clear must not take the argument after it.
  if (option == "--clear") {
    change.given = change.clear = true;
    return true;
  }
  // Leaves before value() too, because value() may consume the next argument, which belongs to
  // parse() when the option is not one of these.
  if (option != "--allow" && option != "--deny" && option != "--basic-auth-file" &&
      option != "--proxy-protocol")
    return false;
  auto text = value();
  if (!text) return std::unexpected(text.error());
  change.given = true;
  if (option == "--allow" || option == "--deny") {
    auto range = parseAddressRange(*text);
    if (!range) return fail(option + ": " + range.error().message());
    // A reference to the optional itself, so repeated options add up: --allow A --allow B creates
    // the list at the first and holds two ranges after the second.
    auto& ranges = option == "--allow" ? change.allow : change.deny;
    if (!ranges) ranges.emplace();
    ranges->push_back(*range);
  } else if (option == "--basic-auth-file") {
    change.basicAuthFile = *text;
  } else {
    auto version = parseProxyVersion(*text);
    if (!version) return fail(option + ": " + version.error().message());
    change.proxyProtocol = *version;
  }
  return true;
}

// Reads args[0] unchecked, so the list must not be empty; isAdminCommand() returns false for an
// empty one. Options and plain words may come in any order after the first word.
Result<Command> parse(const std::vector<std::string>& args) {
  Command command;
  command.word = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool valued = false;
    // Each option is paired with the field it fills. The "=" is part of the compared prefix, so
    // --store-password-file=F is not taken for --store. A repeated option overwrites the earlier
    // value.
    for (auto [option, field] :
         {std::pair{"--state", &command.stateFile}, std::pair{"--store", &command.store},
          std::pair{"--store-password-file", &command.storePasswordFile},
          std::pair{"--rate", &command.rate}}) {
      const std::string withValue = std::string(option) + "=";
      if (arg == option) {
        if (i + 1 >= args.size()) return fail(std::string(option) + " needs a value");
        *field = args[++i];
      } else if (arg.starts_with(withValue)) {
        *field = arg.substr(withValue.size());
      } else {
        continue;
      }
      valued = true;
      command.rateGiven = command.rateGiven || field == &command.rate;
      break;
    }
    if (valued) continue;
    // --OPTION VALUE or --OPTION=VALUE.
    std::size_t equals = arg.find('=');
    // For --deny=X this is --deny; without "=", equals is npos and substr takes the whole
    // argument. A plain word gives an empty string, which skips policyOption().
    std::string option = arg.starts_with("--") ? arg.substr(0, equals) : std::string();
    // Captures `i` by reference: taking the value from the next argument moves the loop past it.
    // Only the first "=" splits, so --basic-auth-file=a=b gives the path a=b.
    std::function<Result<std::string>()> value = [&]() -> Result<std::string> {
      if (equals != std::string::npos) return arg.substr(equals + 1);
      if (i + 1 >= args.size()) return fail(option + " needs a value");
      return args[++i];
    };
    auto isPolicyOption =
        option.empty() ? Result<bool>(false) : policyOption(command.policy, option, value);
    if (!isPolicyOption) return std::unexpected(isPolicyOption.error());
    if (*isPolicyOption) {
      continue;
    } else if (arg.rfind("--", 0) == 0) {
      return fail("unknown option " + arg + " (see --help)");
    } else if (command.action.empty()) {
      command.action = arg;
    } else {
      command.operands.push_back(arg);
    }
  }
  // Checked after the loop, since an option may stand before the action, as in `name --clear
  // policy web`.
  if (command.policy.given && (command.word != "name" || command.action != "policy"))
    return fail(
        "--allow, --deny, --basic-auth-file, --proxy-protocol and --clear go with "
        "name policy NAME");
  if (command.rateGiven && !(command.word == "account" && command.action == "set"))
    return fail("--rate goes with account set");
  if (auto error = checkStoreOptions(command.store, command.storePasswordFile))
    return std::unexpected(*error);
  // The default applies only when neither --state nor --store named a place; the flag makes
  // runAdmin() tell the operator which file that is.
  if (command.stateFile.empty() && command.store.empty()) {
    command.stateFile = defaultStatePath();
    command.defaultStateFile = true;
  }
  return command;
}

std::string date(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
  return text;
}

// Characters that reorder or hide text on a terminal: the C1 controls and the bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E-200F, U+202A-202E, U+2066-2069).
bool hasFormattingCharacter(std::string_view text) {
  // Compares UTF-8 bytes and needs valid input, which checkEmail() ensures first: there the lead
  // bytes c2, d8 and e2 cannot occur inside another character. Writing i + 1 < size, rather than i
  // < size - 1, keeps an empty text from wrapping round.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xc2 && b1 >= 0x80 && b1 <= 0x9f) return true;
    if (b0 == 0xd8 && b1 == 0x9c) return true;
    // The rest are three-byte characters, so a third byte must exist. U+202E, for example, is e2
    // 80 ae and matches the first test below; U+2066 is e2 81 a6 and matches the second.
    if (b0 != 0xe2 || i + 2 >= text.size()) continue;
    auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xaa && b2 <= 0xae))) return true;
    if (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9) return true;
  }
  return false;
}

// An account's address: local@domain, at most 254 bytes of UTF-8, no spaces, no ';' (the
// separator of VEXLIN_SERVER_TOKENS), no control or formatting characters. The address is
// quoted back only when it holds nothing that could change how the message shows.
Status checkEmail(std::string_view email) {
  constexpr std::size_t kMaxEmail = 254;
  if (email.size() > kMaxEmail)
    return Error("an e-mail address has at most " + std::to_string(kMaxEmail) +
                 " bytes, this one " + std::to_string(email.size()));
  if (!ws::validUtf8(email)) return Error("the e-mail address is not UTF-8");
  for (unsigned char c : email) {
    if (c < 0x20 || c == 0x7f) return Error("the e-mail address holds a control character");
  }
  if (hasFormattingCharacter(email))
    return Error("the e-mail address holds a control or bidirectional formatting character");
  // From here on the messages quote the address, so this loop must stay behind the control and
  // formatting checks; a combined loop would quote a text not yet fully examined.
  for (unsigned char c : email) {
    if (c == ' ' || c == ';')
      return Error("an e-mail address has no spaces or ';', got \"" + std::string(email) + "\"");
  }
  // Needs exactly one @ with text on both sides: "@b" stops at position 0, "a@" because 1 + 1 is
  // its size, and "a@b@c" at the second search.
  std::size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos)
    return Error("expected an e-mail address (local@domain), got \"" + std::string(email) + "\"");
  return std::nullopt;
}

bool hexPrefix(const std::string& text) {
  if (text.size() < 6 || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status tokenCommand(Store& db, const Command& command) {
  if (command.action == "add") {
    // The address was checked before the file was opened.
    if (command.operands.size() != 1) return Error("usage: vexlin-server token add EMAIL");
    auto token = db.addToken(command.operands[0]);
    if (!token) return token.error();
    // The notice goes through writeErr and the token alone through writeOut, so what a script
    // captures from the latter is just the token and a newline.
    writeErr("New token for " + command.operands[0] +
             " (shown only now; the server keeps its digest):\n");
    writeOut(*token + "\n");
    return std::nullopt;
  }
  if (command.action == "list") {
    if (!command.operands.empty()) return Error("usage: vexlin-server token list");
    auto tokens = db.tokens();
    if (!tokens) return tokens.error();
    std::string out;
    for (const StoredToken& t : *tokens) {
      // Twelve characters of the digest are shown, enough for token revoke, which asks for 6 to
      // 64.
      out += t.email + "  " + hexDigest(t.digest).substr(0, 12) + "  added " + date(t.created);
      if (t.revoked) out += "  revoked " + date(t.revoked);
      if (t.fromFile) out += "  (tokens file)";
      out += "\n";
    }
    writeOut(out);
    return std::nullopt;
  }
  if (command.action == "revoke") {
    if (command.operands.size() != 1)
      return Error("usage: vexlin-server token revoke EMAIL|PREFIX");
    const std::string& which = command.operands[0];
    // An operand with an @ is passed on as an address with no further check; one without must look
    // like a digest prefix, so that a mistyped word is refused before the store is asked.
    if (which.find('@') == std::string::npos && !hexPrefix(which)) {
      return Error(
          "expected an e-mail address or the first 6 or more characters of a digest "
          "(see token list), got \"" +
          which + "\"");
    }
    auto revoked = db.revoke(which);
    if (!revoked) return revoked.error();
    if (*revoked == 0) return Error("no valid token matches " + which);
    writeOut("Revoked " + std::to_string(*revoked) + " token(s) of " + which + "\n");
    return std::nullopt;
  }
  return Error("usage: vexlin-server token add EMAIL | token list | token revoke EMAIL|PREFIX");
}

std::string rangesText(const std::vector<AddressRange>& ranges, const char* none) {
  std::string out;
  for (const AddressRange& range : ranges) out += (out.empty() ? "" : " ") + rangeText(range);
  return out.empty() ? none : out;
}

// The policy as the operator reads it: the users of basic auth without their hashes.
std::string policyText(const std::string& name, const NamePolicy& policy) {
  std::string users;
  for (const BasicAuthUser& entry : policy.basicAuth)
    users += (users.empty() ? "" : " ") + entry.user;
  return "name: " + name + "\nallow: " + rangesText(policy.allow, "any address not denied") +
         "\ndeny: " + rangesText(policy.deny, "none") +
         "\nbasic auth users: " + (users.empty() ? "none" : users) +
         "\nproxy protocol: " + proxyVersionName(policy.proxyProtocol) + "\n";
}

Result<std::vector<BasicAuthUser>> readBasicAuthFile(const std::string& path) {
  constexpr std::size_t kMaxFile = 1 << 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("--basic-auth-file " + path + ": cannot read it");
  // Asks for one byte beyond the limit of 1048576: getting 1048577 shows that the file is too
  // large without reading the rest. A shorter file ends the read early, and gcount() gives its
  // true length.
  std::string text(kMaxFile + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxFile)
    return fail("--basic-auth-file " + path + ": larger than " + std::to_string(kMaxFile) +
                " bytes");
  auto users = parseHtpasswd(text);
  if (!users) return fail("--basic-auth-file " + path + ": " + users.error().message());
  // An empty list would switch the password off, since Access::asksForPassword() goes by whether
  // the list is empty; a file without users is therefore an error.
  if (users->empty()) return fail("--basic-auth-file " + path + ": no user in it");
  return users;
}

Status policyCommand(Store& db, const Command& command) {
  if (command.operands.size() != 1) {
    return Error(
        "usage: vexlin-server name policy NAME [--allow CIDR]... [--deny CIDR]... "
        "[--basic-auth-file FILE] [--proxy-protocol v1|v2|off] [--clear]");
  }
  const std::string& name = command.operands[0];
  const Command::PolicyChange& change = command.policy;
  // The file is read before the store is touched: a bad line changes nothing.
  std::optional<std::vector<BasicAuthUser>> users;
  if (!change.basicAuthFile.empty()) {
    auto read = readBasicAuthFile(change.basicAuthFile);
    if (!read) return read.error();
    users = std::move(*read);
  }
  auto current = db.policyOf(name);
  // Two layers: the outer result is a store error, the inner one is empty when the name is not
  // reserved.
  if (!current) return current.error();
  if (!*current) return Error("no name " + name + " is reserved");
  // --clear sets the starting point and the other options go on top, wherever it stood on the
  // command line: `--clear --deny X` leaves a policy with just that deny range.
  NamePolicy policy = change.clear ? NamePolicy{} : **current;
  if (change.given) {
    if (change.allow) policy.allow = *change.allow;
    if (change.deny) policy.deny = *change.deny;
    if (users) policy.basicAuth = std::move(*users);
    if (change.proxyProtocol) policy.proxyProtocol = *change.proxyProtocol;
    auto set = db.setPolicy(name, policy);
    if (!set) return set.error();
    if (!*set) return Error("no name " + name + " is reserved");
  }
  writeOut(policyText(name, policy));
  return std::nullopt;
}

Status nameCommand(Store& db, const Command& command) {
  if (command.action == "policy") return policyCommand(db, command);
  if (command.action == "list") {
    if (!command.operands.empty()) return Error("usage: vexlin-server name list");
    auto names = db.names();
    if (!names) return names.error();
    std::string out;
    for (const StoredName& n : *names) {
      out += n.name + "  " + n.email;
      if (n.tcpPort) out += "  tcp " + std::to_string(*n.tcpPort);
      if (n.udpPort) out += "  udp " + std::to_string(*n.udpPort);
      out += "  last used " + date(n.lastUsed) + "\n";
    }
    writeOut(out);
    return std::nullopt;
  }
  if (command.action == "release") {
    if (command.operands.size() != 1) return Error("usage: vexlin-server name release NAME");
    auto released = db.releaseName(command.operands[0]);
    if (!released) return released.error();
    if (!*released) return Error("no name " + command.operands[0] + " is reserved");
    writeOut("Released " + command.operands[0] + "\n");
    return std::nullopt;
  }
  return Error("usage: vexlin-server name list | name release NAME | name policy NAME [OPTIONS]");
}

// How `account list` and `account show` give an account's rate.
std::string rateLine(const StoredAccount& account) {
  // Three cases: no stored rate means the server's default, a stored 0 means no limit, and other
  // values are shown as a rate.
  std::string rate = !account.rate        ? "default (--account-rate)"
                     : *account.rate == 0 ? "unlimited"
                                          : rateText(static_cast<std::uint64_t>(*account.rate));
  return account.email + "  rate " + rate + "\n";
}

Status accountCommand(Store& db, const Command& command) {
  if (command.action == "list") {
    if (!command.operands.empty()) return Error("usage: vexlin-server account list");
    auto accounts = db.accounts();
    if (!accounts) return accounts.error();
    std::string out;
    for (const StoredAccount& a : *accounts) out += rateLine(a);
    writeOut(out);
    return std::nullopt;
  }
  if (command.action == "show") {
    if (command.operands.size() != 1) return Error("usage: vexlin-server account show EMAIL");
    auto accounts = db.accounts();
    if (!accounts) return accounts.error();
    for (const StoredAccount& a : *accounts) {
      if (a.email != command.operands[0]) continue;
      writeOut(rateLine(a));
      return std::nullopt;
    }
    return Error("no account " + command.operands[0] + " (token add makes one)");
  }
  if (command.action == "set") {
    if (command.operands.size() != 1 || !command.rateGiven)
      return Error("usage: vexlin-server account set EMAIL --rate RATE|unlimited|default");
    // Stays empty for `default` and is 0 for `unlimited`, the same coding rateLine() reads back.
    std::optional<std::int64_t> rate;
    if (command.rate == "unlimited") {
      rate = 0;
    } else if (command.rate != "default") {
      auto parsed = parseRate(command.rate);
      if (!parsed) return Error("--rate: " + parsed.error().message() + " (or unlimited, default)");
      rate = static_cast<std::int64_t>(*parsed);
    }
    auto set = db.setAccountRate(command.operands[0], rate);
    if (!set) return set.error();
    if (!*set) return Error("no account " + command.operands[0] + " (token add makes one)");
    // Read back from the store, so the line printed is the rate it holds now, not the text typed.
    auto accounts = db.accounts();
    if (!accounts) return accounts.error();
    for (const StoredAccount& a : *accounts)
      if (a.email == command.operands[0]) writeOut(rateLine(a));
    return std::nullopt;
  }
  return Error(
      "usage: vexlin-server account list | account show EMAIL | "
      "account set EMAIL --rate RATE|unlimited|default");
}

// The command on its store: only token add, which the operator runs before the first start,
// makes a new state file (and only for a good address); a mistyped --state of any other command
// names the file it did not find.
Status runOnStore(const Command& command) {
  bool adding = command.word == "token" && command.action == "add";
  if (adding && command.operands.size() == 1) {
    if (auto bad = checkEmail(command.operands[0])) return bad;
  }
  auto db = openStore(StoreLocation{.stateFile = command.stateFile,
                                    .uri = command.store,
                                    .passwordFile = command.storePasswordFile,
                                    .createFile = adding});
  if (!db) return db.error();
  if (command.word == "account") return accountCommand(**db, command);
  return command.word == "token" ? tokenCommand(**db, command) : nameCommand(**db, command);
}

}  // namespace

// Has to be true before runAdmin() is called with the same arguments: parse() reads the first one
// unchecked, and runOnStore() treats a word other than account and token as name.
bool isAdminCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "token" || args[0] == "name" || args[0] == "account");
}

// Returns the exit status: 0 on success, 1 when parsing or the command failed. The default-file
// notice is written before the store is opened, so it shows even if opening fails.
int runAdmin(const std::vector<std::string>& args) {
  auto command = parse(args);
  Status error;
  if (!command) {
    error = command.error();
  } else {
    // A file the operator did not name is named once, so that they know which file the server
    // must be given (a service's state directory is not the one of an admin's shell).
    if (command->defaultStateFile)
      writeErr("vexlin-server: using the default state file " + command->stateFile + "\n");
    error = runOnStore(*command);
  }
  if (error) {
    writeErr("vexlin-server: " + error->message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vexlin::server
