// rulesctl queue: the queue file of a product (its messages waiting while its
// pipe was down), shown, or drained as the product's own module drains it.
#include "command.h"
#include "engine_run.h"
#include "root_access.h"

#include "agent/products.h"
#include "common/strings.h"
#include "ipc/queue.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace Rulesctl {

namespace {

using Common::CAnsiString;
using Common::XmlElement;

// The command and both its subcommands show this same text, so it has to describe them all.
const char* const kHelp = R"HELP(queue - the messages waiting in a product's queue file

  rulesctl queue show PRODUCT
      Prints the messages of PRODUCT's queue file (CODE.xad in the agent's
      program folder, where the agent's modules leave messages for a module
      whose pipe is down), oldest first, one line each: the time it was
      queued (UTC), source -> destination, the kind, and the payload's values.
      The file is read under its mutex and left as it is.

  rulesctl queue drain PRODUCT
      The same, then the file is deleted, as the product's own module does
      when it collects its queue.

  PRODUCT is a product number (3 this module, 31 the agent core, 32 the
  console connector) or its code (RULES, CORE, CENTRAL).

  Examples:
      rulesctl --root /tmp/ws queue show CORE
      rulesctl --root /tmp/ws queue drain 31
)HELP";

const char* KindName(std::uint32_t kind) {
    switch (kind) {
    case Common::kMessageProductFile:
        return "product file";
    case Common::kMessagePolicyStatus:
        return "policy status";
    case Common::kMessagePasswordCheck:
        return "password check";
    case Common::kMessagePasswordStatus:
        return "password status";
    case Common::kMessageSetPolicies:
        return "set policies";
    case Common::kMessageResetPolicies:
        return "reset policies";
    case Common::kMessageUserLogon:
        return "user logon";
    case Common::kMessageUserMessage:
        return "user message";
    default:
        return "unknown kind";
    }
}

// A product number, or the number of the product with that code.
std::optional<std::uint32_t> ProductOf(const std::string& text) {
    // At most nine digits means at most 999999999, which fits 32 bits, so stoul cannot throw and
    // the cast loses nothing. A longer run of digits is looked up as a code instead.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
        return static_cast<std::uint32_t>(std::stoul(text));
    // Numbers 0 to 63 are tried in order and the lowest one with this code wins. A product
    // numbered 64 or more can be named only by its number.
    for (std::uint32_t id = 0; id < 64; ++id)
        if (Rules::ProductCode(id) == text)
            return id;
    return std::nullopt;
}

// A FILETIME count as "YYYY-MM-DD HH:MM:SS UTC"; the text itself when it is not one.
std::string TimeText(const std::optional<CAnsiString>& stamp) {
    if (!stamp)
        return "(no time)";
    constexpr long long kUnixEpoch = 116444736000000000LL; // 1970-01-01 in 100-ns units since 1601
    long long count = 0;
    try {
        // stoll throws when the text does not begin with a number or the number is too large; the
        // stamp is then shown as it was stored.
        count = std::stoll(stamp->str());
    } catch (...) {
        return stamp->str();
    }
    // Ten million units make a second: a count of 116444736010000000 is 10000000 past the epoch
    // and prints as 1970-01-01 00:00:01 UTC.
    const std::time_t seconds = static_cast<std::time_t>((count - kUnixEpoch) / 10000000LL);
    std::tm utc{};
    char text[40];
    // Earlier counts need their own test, because the division rounds toward zero: one unit before
    // the epoch would give 0 seconds and print as the epoch itself.
    if (count < kUnixEpoch || gmtime_r(&seconds, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
        return stamp->str();
    return text;
}

// name=value for each child of the Action; a value with blanks or quotes is quoted.
std::string PayloadText(const XmlElement& action) {
    std::string out;
    for (XmlElement field = action.Child(); field; field = field.NextSibling()) {
        std::string value = field.Text().value_or("").str();
        // An empty value is quoted too, so that it shows as a pair of quotes and not as a bare
        // equals sign.
        bool quote = value.empty();
        // isspace is undefined for negative values, hence the unsigned char.
        for (unsigned char c : value)
            quote = quote || std::isspace(c) || c == '"';
        if (quote) {
            std::string quoted = "\"";
            // Quotes inside the value get a backslash: say "hi" is written as "say \"hi\"".
            for (char c : value)
                quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
            value = quoted + "\"";
        }
        out += (out.empty() ? "" : " ") + std::string(field.Name()) + "=" + value;
    }
    return out;
}

int RunQueue(bool drain, const std::string& productText) {
    const std::optional<std::uint32_t> product = ProductOf(productText);
    if (!product)
        return Fail(kExitUsage, "queue: " + productText + " is neither a product number nor a product code");
    const CAnsiString path = Rules::QueueFilePath(*product);
    if (std::string unreadable = UnreadableFile({HostPathOf(path)}); !unreadable.empty())
        return Fail(kExitFailed, "queue: " + unreadable);

    std::size_t shown = 0;
    auto print = [&](const XmlElement& message, const Rules::PeerRef&, std::int32_t) {
        Common::CMessageHeader header;
        std::uint32_t kind = 0;
        const XmlElement action = Rules::ActionOf(Rules::OpenEnvelope(message, header), kind);
        std::cout << TimeText(message.Child("TimeStamp").Text()) << "  " << header.source << " -> "
                  << header.destination << "  " << kind << " " << KindName(kind);
        const std::string payload = PayloadText(action);
        if (!payload.empty())
            std::cout << "  " << payload;
        std::cout << "\n";
        ++shown;
    };

    // Without a file there is nothing to read, and no lock of it to take (which makes its lock files).
    std::error_code missing;
    const long count =
        !std::filesystem::is_regular_file(HostPathOf(path), missing) ? -1
        : drain ? Rules::PeekQueue(*product, [](const XmlElement&, const Rules::PeerRef&, std::int32_t) {})
                : Rules::PeekQueue(*product, print);
    if (count < 0) {
        std::cout << path.str() << ": no queue (the file is missing or is not a queue of "
                  << Rules::ProductCode(*product).str() << ")\n";
        return kExitOk;
    }
    if (!drain) {
        std::cout << count << " message(s) in " << path.str() << "\n";
        return kExitOk;
    }
    Rules::DrainQueue(*product, print);
    std::cout << shown << " message(s) drained from " << path.str() << "\n";
    return kExitOk;
}

Action DefineQueue(CLI::App& queue) {
    queue.require_subcommand(1);
    // The parser writes into this string after the function has returned, and the action reads it
    // later still. The pointer copied into the lambda keeps the string alive until then. Both
    // subcommands can share it, as only one of them is given.
    auto product = std::make_shared<std::string>();
    CLI::App* show = AddSubcommand(queue, "show", kHelp);
    show->add_option("PRODUCT", *product)->required();
    CLI::App* drain = AddSubcommand(queue, "drain", kHelp);
    drain->add_option("PRODUCT", *product)->required();
    // Exactly one subcommand is required, so when drain was not parsed it was show.
    return [=] { return RunQueue(drain->parsed(), *product); };
}

// Nothing else refers to this object: constructing it is what hands the name, summary, help and
// DefineQueue to Registrar.
const Registrar registrar({"queue", "show or drain the messages waiting in a product's queue file", kHelp,
                           &DefineQueue});

} // namespace

} // namespace Rulesctl
