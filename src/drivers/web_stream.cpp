#include "drivers/web_stream.h"

#include "common/strings.h"
#include "platform/base/profile_text.h"
#include "platform/base/text.h"

#include <algorithm>
#include <cctype>

namespace Rules::Drivers {

namespace {

constexpr std::size_t kMaxMethod = 24;
constexpr std::size_t kMaxLine = 1024;            // a chunk's size line, a trailer line
constexpr std::size_t kMaxHello = 16 * 1024 + 64; // a ClientHello and its record headers

using Platform::ProfileText::IsBlank;
using Platform::ProfileText::Trim;

bool MethodChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The line from the offset up to its "\n" (a "\r" before it dropped); false when there is no "\n".
bool LineAt(std::string_view text, std::size_t at, std::string_view* line, std::size_t* next) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
        return false;
    *line = text.substr(at, end - at);
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    *next = end + 1;
    return true;
}

// A request line: METHOD target HTTP/1.x, blanks between the parts.
bool RequestLine(std::string_view line, std::string_view* method, std::string_view* target) {
    std::size_t i = 0;
    while (i < line.size() && i < kMaxMethod && MethodChar(line[i]))
        ++i;
    if (i == 0 || i >= line.size() || !IsBlank(line[i]) || line[0] < 'A' || line[0] > 'Z')
        return false;
    *method = line.substr(0, i);
    std::string_view rest = Trim(line.substr(i));
    const std::size_t space = rest.find_first_of(" \t");
    if (space == std::string_view::npos)
        return false;
    *target = rest.substr(0, space);
    for (char c : *target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7f')
            return false;
    const std::string_view version = Trim(rest.substr(space));
    return version == "HTTP/1.1" || version == "HTTP/1.0";
}

// A first line still being written could be a request line: a method so far,
// or a method and a blank.
bool CouldBeRequestLine(std::string_view start) {
    std::size_t i = 0;
    while (i < start.size() && i < kMaxMethod && MethodChar(start[i]))
        ++i;
    if (i == start.size())
        return i < kMaxMethod;
    return i > 0 && IsBlank(start[i]);
}

// The authority of an absolute-form target ("scheme://authority/..."), or nothing.
bool AbsoluteAuthority(std::string_view target, std::string_view* authority) {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0 ||
        !std::isalpha(static_cast<unsigned char>(target[0])))
        return false;
    for (char c : target.substr(0, scheme))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    const std::string_view rest = target.substr(scheme + 3);
    *authority = rest.substr(0, rest.find_first_of("/?#"));
    return true;
}

enum class Body { None, Length, Chunked, Unknown };

struct Head {
    std::vector<WebRequest> requests;
    Body body = Body::None;
    std::uint64_t length = 0;
    bool tunnel = false; // CONNECT: what follows is the tunnel's
};

enum class Parsed { NotARequest, Incomplete, Complete };

// The head at the start of the text; at the bound, what its complete lines say.
Parsed ParseHead(std::string_view text, bool atBound, Head& head, std::size_t* headLength, bool* cut) {
    *cut = false;
    std::string_view line;
    std::size_t at = 0;
    if (!LineAt(text, 0, &line, &at)) {
        if (!CouldBeRequestLine(text))
            return Parsed::NotARequest;
        if (!atBound)
            return Parsed::Incomplete;
        head.requests.push_back(WebRequest{}); // no request line within the bound: the address decides
        *headLength = text.size();
        *cut = true;
        return Parsed::Complete;
    }
    std::string_view method, target;
    if (!RequestLine(line, &method, &target))
        return Parsed::NotARequest;
    std::vector<std::string> hosts;
    bool lengthSeen = false, chunked = false, badLength = false;
    bool complete = false;
    for (;;) {
        std::size_t next = 0;
        if (!LineAt(text, at, &line, &next))
            break;
        at = next;
        if (line.empty()) {
            complete = true;
            break;
        }
        if (IsBlank(line.front()))
            continue; // a folded continuation of the header before
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (Common::EqualsNoCase(name, "Host")) {
            std::string host = HostOfAuthority(value);
            if (std::none_of(hosts.begin(), hosts.end(),
                             [&](const std::string& h) { return Common::EqualsNoCase(h, host); }))
                hosts.push_back(std::move(host));
        } else if (Common::EqualsNoCase(name, "Content-Length")) {
            std::uint64_t length = 0;
            bool digits = !value.empty() && value.size() <= 18;
            for (char c : value)
                digits = digits && c >= '0' && c <= '9';
            for (char c : value)
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            if (!digits || (lengthSeen && length != head.length))
                badLength = true;
            lengthSeen = true;
            head.length = digits ? length : 0;
        } else if (Common::EqualsNoCase(name, "Transfer-Encoding")) {
            chunked = chunked || Platform::Text::ToLower(value).find("chunked") != std::string::npos;
        }
    }
    if (!complete && !atBound)
        return Parsed::Incomplete;
    *headLength = complete ? at : text.size();
    *cut = !complete;

    head.body = chunked ? Body::Chunked : badLength ? Body::Unknown : lengthSeen ? Body::Length : Body::None;
    std::string_view authority;
    if (method == "CONNECT") {
        head.tunnel = true;
        WebRequest request;
        request.host = HostOfAuthority(target);
        head.requests.push_back(std::move(request));
    } else if (AbsoluteAuthority(target, &authority)) {
        WebRequest request;
        request.target = std::string(target);
        request.host = HostOfAuthority(authority);
        request.absolute = true;
        head.requests.push_back(std::move(request));
    } else if (hosts.empty()) {
        WebRequest request;
        request.target = std::string(target);
        head.requests.push_back(std::move(request));
    } else {
        for (std::string& host : hosts) {
            WebRequest request;
            request.target = std::string(target);
            request.host = std::move(host);
            head.requests.push_back(std::move(request));
        }
    }
    return Parsed::Complete;
}

// A bounded reader of the bytes of a ClientHello.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool Has(std::size_t n) const { return bytes_.size() - at_ >= n; }
    std::size_t Left() const { return bytes_.size() - at_; }
    std::uint32_t Number(std::size_t n) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < n; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += n;
        return value;
    }
    void Skip(std::size_t n) { at_ += n; }
    std::string_view Take(std::size_t n) {
        std::string_view taken = bytes_.substr(at_, n);
        at_ += n;
        return taken;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

enum class Hello { NotTls, NeedMore, Named, Unnamed };

// The server name of the ClientHello in the records at the start of the text.
Hello ServerName(std::string_view records, std::string* name) {
    // The handshake bytes, from the records' fragments.
    std::string handshake;
    for (std::size_t at = 0; at < records.size();) {
        if (records.size() - at < 5)
            break;
        const auto* r = reinterpret_cast<const unsigned char*>(records.data() + at);
        if (r[0] != 0x16 || r[1] != 3)
            return handshake.empty() ? Hello::NotTls : Hello::Unnamed;
        const std::size_t length = static_cast<std::size_t>(r[3] << 8 | r[4]);
        const std::size_t available = std::min(length, records.size() - at - 5);
        handshake.append(records.substr(at + 5, available));
        at += 5 + length;
    }
    Reader hello(handshake);
    if (!hello.Has(4))
        return Hello::NeedMore;
    if (hello.Number(1) != 1)
        return Hello::NotTls;
    const std::size_t length = hello.Number(3);
    // Within the message only: what follows it is no business of ours.
    Reader body(std::string_view(handshake).substr(4, std::min(length, handshake.size() - 4)));
    const bool whole = handshake.size() - 4 >= length;
    // What a field that runs past the bytes means: the end of a whole message, or more to come.
    const Hello ended = whole ? Hello::Unnamed : Hello::NeedMore;
    if (!body.Has(2 + 32 + 1))
        return ended;
    body.Skip(2 + 32);
    for (std::size_t field : {1, 2, 1}) { // session id, cipher suites, compression methods
        if (!body.Has(field))
            return ended;
        const std::size_t n = body.Number(field);
        if (!body.Has(n))
            return ended;
        body.Skip(n);
    }
    if (!body.Has(2))
        return ended;
    body.Skip(2); // the extensions' length: each extension is read within what is there
    while (body.Has(4)) {
        const std::uint32_t type = body.Number(2);
        const std::size_t n = body.Number(2);
        if (!body.Has(n))
            return ended;
        Reader extension(body.Take(n));
        if (type != 0)
            continue;
        if (!extension.Has(2))
            return Hello::Unnamed;
        extension.Skip(2);
        while (extension.Has(3)) {
            const std::uint32_t kind = extension.Number(1);
            const std::size_t size = extension.Number(2);
            if (!extension.Has(size))
                return Hello::Unnamed;
            const std::string_view text = extension.Take(size);
            if (kind == 0) {
                *name = std::string(text);
                return Hello::Named;
            }
        }
        return Hello::Unnamed;
    }
    return ended;
}

} // namespace

std::string HostOfAuthority(std::string_view authority) {
    std::string_view host = Trim(authority);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (const std::size_t colon = host.find(':');
               colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // Blanks before the port ("name :80") go too.
    host = Trim(host);
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return std::string(Trim(host));
}

void WebStream::Feed(std::span<const std::uint8_t> bytes, std::vector<WebRequest>& found) {
    std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!input.empty() && state_ != State::Opaque) {
        const State before = state_;
        const std::size_t used = Step(input, found);
        input.remove_prefix(std::min(used, input.size()));
        if (used == 0 && state_ == before)
            break;
    }
}

std::size_t WebStream::Step(std::string_view input, std::vector<WebRequest>& found) {
    switch (state_) {
    case State::Start: {
        std::size_t i = 0;
        while (i < input.size() && (input[i] == '\r' || input[i] == '\n'))
            ++i;
        if (i == input.size())
            return i;
        buffer_.clear();
        if (input[i] == '\x16')
            state_ = State::Tls;
        else if (input[i] >= 'A' && input[i] <= 'Z')
            state_ = State::Head;
        else
            state_ = State::Opaque;
        return i;
    }
    case State::Head:
        return StepHead(input, found);
    case State::Tls:
        return StepTls(input, found);
    case State::SkipHead: {
        // The end of an overlong head: an empty line, the last bytes of the one before kept.
        std::string joined =
            buffer_ + std::string(input.substr(0, std::min<std::size_t>(input.size(), kMaxHead)));
        std::size_t end = std::string::npos;
        for (std::size_t i = 0; i + 1 < joined.size(); ++i)
            if (joined[i] == '\n' &&
                (joined[i + 1] == '\n' ||
                 (joined[i + 1] == '\r' && i + 2 < joined.size() && joined[i + 2] == '\n'))) {
                end = i + (joined[i + 1] == '\n' ? 2 : 3);
                break;
            }
        const std::size_t kept = buffer_.size();
        if (end == std::string::npos) {
            buffer_ = joined.substr(joined.size() - std::min<std::size_t>(joined.size(), 2));
            return std::min<std::size_t>(input.size(), kMaxHead);
        }
        buffer_.clear();
        state_ = remaining_ > 0 ? State::Body : State::Start;
        return end - kept;
    }
    case State::Body: {
        const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        remaining_ -= used;
        if (remaining_ == 0)
            state_ = State::Start;
        return used;
    }
    case State::ChunkSize:
    case State::ChunkEnd:
    case State::Trailer: {
        bool done = false;
        const std::size_t used = StepLine(input, kMaxLine, &done);
        if (!done)
            return used;
        std::string line;
        line.swap(buffer_);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (state_ == State::ChunkEnd) {
            state_ = line.empty() ? State::ChunkSize : State::Opaque;
        } else if (state_ == State::Trailer) {
            if (line.empty())
                state_ = State::Start;
        } else {
            const std::string_view size = Trim(std::string_view(line).substr(0, line.find(';')));
            std::uint64_t value = 0;
            bool hex = !size.empty() && size.size() <= 15;
            for (char c : size) {
                const int digit = Platform::Text::HexValue(c);
                hex = hex && digit >= 0;
                value = value * 16 + static_cast<std::uint64_t>(digit < 0 ? 0 : digit);
            }
            if (!hex) {
                state_ = State::Opaque;
            } else if (value == 0) {
                state_ = State::Trailer;
            } else {
                remaining_ = value;
                state_ = State::ChunkData;
            }
        }
        return used;
    }
    case State::ChunkData: {
        const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        remaining_ -= used;
        if (remaining_ == 0)
            state_ = State::ChunkEnd;
        return used;
    }
    case State::Opaque:
        return input.size();
    }
    return input.size();
}

// Gathers a line into buffer_ up to its "\n" (left out); the bytes used, and
// in *done whether the line is complete. A line longer than the bound makes
// the connection opaque.
std::size_t WebStream::StepLine(std::string_view input, std::size_t bound, bool* done) {
    const std::size_t end = input.find('\n');
    const std::size_t used = end == std::string_view::npos ? input.size() : end + 1;
    *done = false;
    if (buffer_.size() + used > bound) {
        state_ = State::Opaque;
        buffer_.clear();
        return input.size();
    }
    buffer_.append(input.substr(0, end == std::string_view::npos ? input.size() : end));
    *done = end != std::string_view::npos;
    return used;
}

std::size_t WebStream::StepHead(std::string_view input, std::vector<WebRequest>& found) {
    // A head that begins here is read where it stands while it is whole there.
    const bool inPlace = buffer_.empty() && input.size() < kMaxHead;
    const std::size_t before = buffer_.size();
    const std::size_t appended = inPlace ? input.size() : std::min(input.size(), kMaxHead - before);
    if (!inPlace)
        buffer_.append(input.substr(0, appended));
    const std::string_view text = inPlace ? input : std::string_view(buffer_);
    const bool atBound = text.size() >= kMaxHead;
    Head head;
    std::size_t length = 0;
    bool cut = false;
    switch (ParseHead(text, atBound, head, &length, &cut)) {
    case Parsed::NotARequest:
        state_ = State::Opaque;
        buffer_.clear();
        return input.size();
    case Parsed::Incomplete:
        if (inPlace)
            buffer_.assign(input);
        return appended;
    case Parsed::Complete:
        break;
    }
    for (WebRequest& request : head.requests)
        found.push_back(std::move(request));
    const std::size_t used = length - before;
    remaining_ = head.body == Body::Length ? head.length : 0;
    if (cut) {
        // The rest of an overlong head is stepped over (the last bytes kept, for
        // an empty line that begins in them); its body as the bound's lines said.
        state_ = head.body == Body::Unknown || head.body == Body::Chunked ? State::Opaque : State::SkipHead;
        buffer_ = buffer_.substr(buffer_.size() - 2);
        return appended;
    }
    buffer_.clear();
    switch (head.body) {
    case Body::None:
        state_ = State::Start;
        break;
    case Body::Length:
        state_ = remaining_ > 0 ? State::Body : State::Start;
        break;
    case Body::Chunked:
        state_ = State::ChunkSize;
        break;
    case Body::Unknown:
        state_ = State::Opaque;
        break;
    }
    return used;
}

std::size_t WebStream::StepTls(std::string_view input, std::vector<WebRequest>& found) {
    const std::size_t appended = std::min(input.size(), kMaxHello - buffer_.size());
    buffer_.append(input.substr(0, appended));
    std::string name;
    switch (ServerName(buffer_, &name)) {
    case Hello::NotTls:
        break;
    case Hello::NeedMore:
        if (buffer_.size() < kMaxHello)
            return appended;
        [[fallthrough]];
    case Hello::Unnamed:
        found.push_back(WebRequest{"", "", false, true});
        break;
    case Hello::Named: {
        WebRequest request;
        request.host = HostOfAuthority(name);
        request.tls = true;
        found.push_back(std::move(request));
        break;
    }
    }
    // What follows a ClientHello is encrypted.
    state_ = State::Opaque;
    buffer_.clear();
    return input.size();
}

std::size_t WebConnections::KeyHash::operator()(const Key& key) const {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    mix(key.source.data(), key.source.size());
    mix(key.destination.data(), key.destination.size());
    const std::uint8_t ports[4] = {
        static_cast<std::uint8_t>(key.sourcePort >> 8), static_cast<std::uint8_t>(key.sourcePort),
        static_cast<std::uint8_t>(key.destinationPort >> 8), static_cast<std::uint8_t>(key.destinationPort)};
    mix(ports, 4);
    return static_cast<std::size_t>(hash);
}

WebConnections::Key WebConnections::KeyOf(const TcpSegment& segment) {
    Key key;
    key.source = segment.source;
    key.destination = segment.destination;
    key.sourcePort = segment.sourcePort;
    key.destinationPort = segment.destinationPort;
    return key;
}

WebConnections::Entry& WebConnections::Find(const Key& key, bool* created) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
        *created = false;
        return entries_.front();
    }
    if (entries_.size() >= kMaxConnections) {
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
    entries_.emplace_front();
    entries_.front().key = key;
    index_.emplace(key, entries_.begin());
    *created = true;
    return entries_.front();
}

bool WebConnections::Feed(const TcpSegment& segment, std::vector<WebRequest>& found) {
    const bool syn = (segment.flags & TcpSegment::kSyn) != 0;
    const bool last = (segment.flags & (TcpSegment::kFin | TcpSegment::kRst)) != 0;
    if (segment.payload.empty() && !syn && !last)
        return false;
    const Key key = KeyOf(segment);
    bool created = false;
    Entry& entry = Find(key, &created);
    if (syn)
        entry.refused = false; // a new connection on the same ports
    if (entry.refused)
        return true;
    // The first byte of data follows the SYN's own sequence number.
    const std::uint32_t first = syn ? segment.sequence + 1 : segment.sequence;
    if (created || syn) {
        entry.stream = WebStream();
        entry.next = first;
    }
    std::span<const std::uint8_t> fresh = segment.payload;
    const auto ahead = static_cast<std::int32_t>(first - entry.next);
    if (ahead > 0) {
        // A gap: what was missed cannot be read; the connection is read afresh from here.
        entry.stream = WebStream();
        entry.next = first;
    } else if (ahead < 0) {
        const std::size_t seen = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
        fresh = seen >= fresh.size() ? std::span<const std::uint8_t>() : fresh.subspan(seen);
    }
    if (!fresh.empty()) {
        entry.stream.Feed(fresh, found);
        entry.next += static_cast<std::uint32_t>(fresh.size());
    }
    if (last) {
        index_.erase(key);
        entries_.pop_front();
    }
    return false;
}

void WebConnections::Refuse(const TcpSegment& segment) {
    bool created = false;
    Find(KeyOf(segment), &created).refused = true;
}

void WebConnections::Clear() {
    entries_.clear();
    index_.clear();
}

std::vector<std::uint8_t> ClientHelloFor(std::string_view serverName) {
    std::vector<std::uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x5A);                 // random
    body.push_back(0);                                 // session id
    body.insert(body.end(), {0x00, 0x02, 0x13, 0x01}); // one cipher suite
    body.insert(body.end(), {0x01, 0x00});             // no compression
    std::vector<std::uint8_t> extensions;
    auto put16 = [](std::vector<std::uint8_t>& to, std::size_t n) {
        to.push_back(static_cast<std::uint8_t>(n >> 8));
        to.push_back(static_cast<std::uint8_t>(n));
    };
    // supported_versions: TLS 1.3
    extensions.insert(extensions.end(), {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04});
    if (!serverName.empty()) {
        put16(extensions, 0);
        put16(extensions, serverName.size() + 5);
        put16(extensions, serverName.size() + 3);
        extensions.push_back(0);
        put16(extensions, serverName.size());
        extensions.insert(extensions.end(), serverName.begin(), serverName.end());
    }
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    std::vector<std::uint8_t> record = {0x16, 0x03, 0x01};
    put16(record, body.size() + 4);
    record.push_back(1);
    record.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    put16(record, body.size());
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

} // namespace Rules::Drivers
