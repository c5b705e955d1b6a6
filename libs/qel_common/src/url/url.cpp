/*
 * Parses an absolute URL into its parts and writes the parts back as text, following the URL
 * Standard's state machine without a base URL. The input is cleaned first, then a parser walks it
 * one byte at a time; a state hands a byte on to the next state by moving the pointer back, and
 * collects unfinished text in a shared buffer. Host text is parsed apart from the rest, as an IPv6
 * address, an opaque host or a domain, and a domain that ends in a number must be an IPv4 address.
 * Components are percent-encoded before they are stored, so writing a URL mostly means joining
 * them.
 */
#include "qel_common/src/url/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel_common/src/url/idna.h"
#include "qel_common/src/utf8.h"

namespace qel_common::url {

namespace {

// Every character the state machine looks at is ASCII, so it runs over UTF-8 bytes: a byte of
// a multi-byte sequence is percent-encoded by every encode set, as its code point would be.
constexpr char kEof = '\0';

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex. Setting bit 0x20 folds upper case to lower: 'B' (0x42)
// becomes 'b' (0x62), which gives 11.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// Changes ASCII letters only, so bytes of multi-byte characters pass through and UTF-8 text stays
// intact.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// The percent-encode sets, each one the one before with more characters.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Query does not build on Fragment: it adds '#' but leaves out the backtick. SpecialQuery and Path
// each extend Query, and Userinfo extends Path. A character added to Query therefore reaches those
// three sets as well.
bool in_set(unsigned char c, EncodeSet set) {
    // Control characters, 0x7F and every non-ASCII byte are encoded whatever the set, so the cases
    // below only deal with printable ASCII.
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

// '%' is in none of the sets, so escapes already present in the input are kept as they are and not
// encoded twice: "%41" stays "%41".
void percent_encode(std::string& out, char c, EncodeSet set) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set))
        fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    else
        out += c;
}

// A '%' without two hex digits after it is copied as it stands. The output is not scanned again,
// so "%2541" gives "%41" and not "A". The result may hold any bytes, including invalid UTF-8,
// which the caller must check.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// '%' is not listed, so an opaque host may keep its escapes; is_forbidden_domain_code_point adds
// it for domains, which have been decoded by then.
bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// Values past 2^32 only ever fail, so they are held at one number above every valid one.
constexpr uint64_t kIpv4Overflow = uint64_t{1} << 33;

// The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A bare "0x" has no digits
// left and counts as 0, while "08" fails because 8 is not an octal digit. A lone "0" is too short
// for either prefix and is read as decimal.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : input) {
        const bool valid = radix == 16 ? is_hex(c) : (c >= '0' && c < '0' + radix);
        if (!valid)
            return std::nullopt;
        // Capping at every digit keeps the product far below the 64-bit limit, however long the
        // input is.
        value = std::min(kIpv4Overflow, value * radix + static_cast<uint64_t>(hex_value(c)));
    }
    return value;
}

// Empty parts are kept and there is always at least one part, so callers may use back() without a
// check. The parts point into `input`.
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = input.find('.', start);
        // With no further dot the length is computed from npos and substr cuts it to the rest of
        // the text.
        parts.push_back(input.substr(start, dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Catches last parts such as "09", which are all digits but not valid octal. Such a host then
    // fails in parse_ipv4 instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the bytes the others leave. "127.1" has
// two: 127 goes to the top byte and 1 fills the lower three, giving 127.0.0.1.
std::optional<uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    const size_t count = numbers.size();
    for (size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number's limit depends on how many bytes it covers: 2^32 when it stands alone, 2^24
    // with two numbers and 256 with four. The capped overflow value exceeds all of these.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - count))))
        return std::nullopt;
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
    // Pieces are filled from the left as they are read; `piece_index` is the next one to fill.
    // Pieces after a "::" are moved to the right end once the input is used up.
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    // The index just after the "::", empty while none has been seen.
    std::optional<size_t> compress;
    size_t pointer = 0;
    // Returns kEof past the end, but a NUL byte in the input looks the same; at_end tells them
    // apart.
    auto c = [&] { return pointer < input.size() ? input[pointer] : kEof; };
    auto at_end = [&] { return pointer >= input.size(); };

    // An address may start with a colon only as part of "::".
    if (c() == ':') {
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':')
            return std::nullopt;
        pointer += 2;
        // The "::" itself takes up one piece, so it stands for at least one zero piece.
        compress = ++piece_index;
    }
    while (!at_end()) {
        if (piece_index == 8)
            return std::nullopt;
        if (c() == ':') {
            // With a second "::" it would be unclear how many zeros each one stands for.
            if (compress)
                return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        uint32_t value = 0;
        size_t length = 0;
        while (length < 4 && !at_end() && is_hex(c())) {
            value = value * 16 + static_cast<uint32_t>(hex_value(c()));
            ++pointer;
            ++length;
        }
        if (c() == '.' && !at_end()) {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hex were the first decimal number of an IPv4 tail, so they
            // are read again as decimal.
            pointer -= length;
            // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (!at_end()) {
                std::optional<uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (at_end() || !is_digit(c()))
                    return std::nullopt;
                while (!at_end() && is_digit(c())) {
                    const auto number = static_cast<uint32_t>(c() - '0');
                    // A number that is already 0 may not take another digit, which refuses leading
                    // zeros such as "01". The limit is tested at each digit, so the value cannot
                    // overflow.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            // The loop above ends only at the end of the input, so nothing can follow an IPv4
            // tail.
            break;
        }
        if (c() == ':' && !at_end()) {
            ++pointer;
            // A single colon at the end promises a piece that never comes. In "1::" the second
            // colon is still there at this point, and the next round takes it as the compression.
            if (at_end())
                return std::nullopt;
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first, and swaps zeros into their
        // place. For "1::2" the 2 sits at index 2 with `compress` 2 and `piece_index` 3, so one
        // swap puts it at index 7.
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without a "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return address;
}

// The first longest run of at least two zero pieces, the one the serialisation compresses.
std::optional<size_t> compressed_piece_index(const std::array<uint16_t, 8>& address) {
    std::optional<size_t> longest_index;
    // Starting at 1 means a single zero piece is never compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    size_t longest_size = 1;
    std::optional<size_t> found_index;
    size_t found_size = 0;
    // Goes one past the last piece so that a run reaching the end is closed too; testing i == 8
    // first keeps address[8] from being read.
    for (size_t i = 0; i <= 8; ++i) {
        if (i == 8 || address[i] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index.reset();
            found_size = 0;
        } else {
            if (!found_index)
                found_index = i;
            ++found_size;
        }
    }
    return longest_index;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
    std::string out;
    const auto compress = compressed_piece_index(address);
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (compress == i) {
            // Each piece before this one has already written its own colon, so one more completes
            // the "::"; only at the very start are both needed. Pieces 1, seven minus one zeros
            // and 2 come out as "1:", ":" and "2", that is "1::2".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        fmt::format_to(std::back_inserter(out), "{:x}", address[i]);
        if (i != 7)
            out += ':';
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

std::variant<Host, ParseError> parse_opaque_host(std::string_view input) {
    // An opaque host is neither decoded nor lower-cased. It is refused if it holds a forbidden
    // character, and otherwise only control and non-ASCII bytes are encoded.
    for (char c : input)
        if (is_forbidden_host_code_point(c))
            return ParseError::InvalidDomainCharacter;
    Host host{HostKind::Opaque, {}};
    for (char c : input)
        percent_encode(host.text, c, EncodeSet::C0Control);
    return host;
}

// Decoding comes first and the character check last, so that characters hidden in escapes or
// produced by the mapping are caught: "a%2Fb" becomes "a/b" and is refused.
std::variant<Host, ParseError> parse_domain(std::string_view input) {
    const std::string domain = percent_decode(input);
    // The standard decodes with U+FFFD for invalid bytes, which domain to ASCII always refuses.
    if (!is_valid_utf8(domain))
        return ParseError::InvalidDomainName;
    std::string ascii;
    const bool is_ascii = std::all_of(domain.begin(), domain.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (is_ascii) {
        ascii = ascii_lower(domain);
    } else {
        auto converted = uts46_to_ascii(domain);
        if (!converted)
            return ParseError::InvalidDomainName;
        ascii = std::move(*converted);
    }
    // The caller never passes empty input, but the Unicode mapping drops some characters, such as
    // the soft hyphen, and can leave nothing.
    if (ascii.empty())
        return ParseError::InvalidDomainName;
    if (std::any_of(ascii.begin(), ascii.end(), is_forbidden_domain_code_point))
        return ParseError::InvalidDomainCharacter;
    if (ends_in_a_number(ascii)) {
        auto ipv4 = parse_ipv4(ascii);
        if (!ipv4)
            return ParseError::InvalidIpv4;
        return Host{HostKind::Ipv4, serialize_ipv4(*ipv4), *ipv4};
    }
    return Host{HostKind::Domain, std::move(ascii)};
}

}  // namespace

// `opaque` is set for schemes that are not special. Brackets are looked at first, so IPv6
// addresses work for both kinds. An empty host is fine when opaque and an error otherwise.
std::variant<Host, ParseError> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return ParseError::InvalidIpv6;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return ParseError::InvalidIpv6;
        Host host{HostKind::Ipv6, "[" + serialize_ipv6(*address) + "]"};
        host.ipv6 = *address;
        return host;
    }
    if (opaque)
        return input.empty() ? Host{} : parse_opaque_host(input);
    if (input.empty())
        return ParseError::EmptyHost;
    return parse_domain(input);
}

std::string_view error_text(ParseError error) {
    switch (error) {
        case ParseError::MissingScheme:
            return "relative URL without a base";
        case ParseError::EmptyHost:
            return "empty host";
        case ParseError::InvalidPort:
            return "invalid port number";
        case ParseError::InvalidIpv4:
            return "invalid IPv4 address";
        case ParseError::InvalidIpv6:
            return "invalid IPv6 address";
        case ParseError::InvalidDomainCharacter:
            return "invalid domain character";
        case ParseError::InvalidDomainName:
            return "invalid international domain name";
    }
    return "invalid URL";
}

// Compares exactly, so the scheme must be in lower case; the parser lowers it while reading.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

// "file" is special but has no default port, so it gets none here, like unknown schemes.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::special() const {
    return is_special_scheme(scheme);
}

// Every segment is written with a slash before it. No segments give "", one empty segment gives
// "/", and "a" followed by an empty segment gives "/a/".
std::string Url::path_text() const {
    if (opaque_path)
        return *opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    // An empty host still counts as a host, which is why file URLs come out with "//" followed
    // directly by the path.
    if (host) {
        out += "//";
        // The '@' appears only when there is something before it. An empty password loses its
        // colon, so "u:@h" is written as "u@h".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += host->text;
        if (port)
            out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading as a host when parsed again.
        out += "/.";
    }
    out += path_text();
    // A query that is present but empty still writes its '?', which keeps "a?" distinct from "a";
    // the fragment works the same way.
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

namespace {

// Accepts the old "C|" spelling as well as "C:". path_state rewrites the first to the second when
// it stores the drive.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}
// Escaped dots count as dots in either letter case, so "%2E" cannot be used to keep a dot segment
// in the path.
bool is_single_dot(std::string_view segment) {
    return segment == "." || iequals(segment, "%2e");
}
bool is_double_dot(std::string_view segment) {
    return segment == ".." || iequals(segment, ".%2e") || iequals(segment, "%2e.") ||
           iequals(segment, "%2e%2e");
}

bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// The input as the parser reads it: scalar values, no leading or trailing C0 control or space,
// no tab or newline anywhere.
std::string cleaned_input(std::string_view raw) {
    std::string text = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
    // The view points into `text`, which has to outlive it.
    std::string_view view = text;
    while (!view.empty() && is_c0_or_space(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && is_c0_or_space(view.back()))
        view.remove_suffix(1);
    std::string out;
    out.reserve(view.size());
    for (char c : view)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

// After the scheme there are four routes: special schemes skip slashes and read an authority,
// "file" has its own three states, other schemes with a slash go to PathOrAuthority, and the rest
// have an opaque path. The first three meet again in Path. Query and Fragment can follow a path of
// either kind.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// States take over from one another with an empty `buffer_`, apart from two cases: Scheme starts
// with the first letter in it, and Path may start with a drive letter left there by FileHost.
class Parser {
  public:
    explicit Parser(std::string input) : input_(std::move(input)) {}

    std::variant<Url, ParseError> run() {
        // The pointer may go one below the start ("decrease pointer by 1" at the first code
        // point), so it is signed.
        for (;;) {
            const std::optional<ParseError> error = step();
            if (error)
                return *error;
            // Tested after the step, so the state also runs once at the end of the input and can
            // finish what it has buffered. A state that moves the pointer back there makes the
            // loop go round again, which lets the next state see the end too.
            if (pointer_ >= static_cast<ptrdiff_t>(input_.size()))
                break;
            ++pointer_;
        }
        // Moves the result out, so a Parser can run only once.
        return std::move(url_);
    }

  private:
    // A NUL byte in the input reads the same as the end; only eof() tells which it is.
    char c() const {
        return pointer_ >= 0 && pointer_ < static_cast<ptrdiff_t>(input_.size()) ? input_[pointer_]
                                                                                 : kEof;
    }
    bool eof() const { return pointer_ >= static_cast<ptrdiff_t>(input_.size()); }
    // The text after the current byte, empty at the end. The sum is 0 when the pointer is at -1,
    // which gives the whole input.
    std::string_view remaining() const {
        const auto next = static_cast<size_t>(pointer_ + 1);
        return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    bool remaining_starts_with_two_hex() const {
        const auto rest = remaining();
        return rest.size() >= 2 && is_hex(rest[0]) && is_hex(rest[1]);
    }
    // A character that ends an authority, a host or a port.
    bool ends_authority() const {
        // A backslash acts as a slash only for special schemes.
        return eof() || c() == '/' || c() == '?' || c() == '#' || (url_.special() && c() == '\\');
    }

    void shorten_path() {
        auto& path = url_.path;
        if (url_.scheme == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty())
            path.pop_back();
    }

    std::optional<ParseError> step() {
        switch (state_) {
            case State::SchemeStart:
                if (is_alpha(c())) {
                    buffer_ += lower(c());
                    state_ = State::Scheme;
                } else {
                    state_ = State::NoScheme;
                    --pointer_;
                }
                return std::nullopt;
            case State::Scheme:
                return scheme_state();
            case State::NoScheme:
                // Without a base every relative reference fails.
                return ParseError::MissingScheme;
            case State::SpecialAuthoritySlashes:
                if (c() == '/' && !remaining().empty() && remaining()[0] == '/') {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    --pointer_;
                }
                return std::nullopt;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c() != '/' && c() != '\\') {
                    state_ = State::Authority;
                    --pointer_;
                }
                return std::nullopt;
            case State::PathOrAuthority:
                // scheme_state has already passed the first slash, so a slash here is the second
                // one and starts an authority. Otherwise the same byte is read again as the start
                // of the path.
                if (c() == '/') {
                    state_ = State::Authority;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;
            case State::Authority:
                return authority_state();
            case State::Host:
                return host_state();
            case State::Port:
                return port_state();
            case State::File:
                url_.scheme = "file";
                // Set before any host is read, so a file URL without one still has an empty host;
                // FileHost replaces it if a name follows.
                url_.host = Host{HostKind::Empty, {}};
                if (c() == '/' || c() == '\\') {
                    state_ = State::FileSlash;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;
            case State::FileSlash:
                if (c() == '/' || c() == '\\') {
                    state_ = State::FileHost;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;
            case State::FileHost:
                return file_host_state();
            case State::PathStart:
                path_start_state();
                return std::nullopt;
            case State::Path:
                path_state();
                return std::nullopt;
            case State::OpaquePath:
                opaque_path_state();
                return std::nullopt;
            case State::Query:
                query_state();
                return std::nullopt;
            case State::Fragment:
                // Runs to the end of the input. A further '#' is not in the encode set and stays
                // as it is.
                if (!eof())
                    percent_encode(*url_.fragment, c(), EncodeSet::Fragment);
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<ParseError> scheme_state() {
        const char ch = c();
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
            buffer_ += lower(ch);
            return std::nullopt;
        }
        if (ch != ':' || eof()) {
            buffer_.clear();
            state_ = State::NoScheme;
            // Goes back to before the first byte, so the loop's increment starts NoScheme at the
            // beginning of the input.
            pointer_ = -1;
            return std::nullopt;
        }
        url_.scheme = std::move(buffer_);
        // A moved-from string has no promised content, so it is cleared before the next state uses
        // it.
        buffer_.clear();
        const std::string_view rest = remaining();
        if (url_.scheme == "file") {
            state_ = State::File;
        } else if (url_.special()) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (!rest.empty() && rest[0] == '/') {
            state_ = State::PathOrAuthority;
            // Skips the first slash, so that PathOrAuthority looks at the byte after it.
            ++pointer_;
        } else {
            // No slash after the colon, as in "mailto:a@b": the rest is kept as one text and never
            // split into segments.
            url_.opaque_path.emplace();
            state_ = State::OpaquePath;
        }
        return std::nullopt;
    }

    // Text is collected until it is clear whether it was credentials or the host. An '@' makes it
    // credentials; an end character means that the part since the last '@' is the host and has to
    // be read again.
    std::optional<ParseError> authority_state() {
        if (c() == '@' && !eof()) {
            // The earlier '@' turns out to belong to the credentials, so it is put back in escaped
            // form: "a@b@h" gives the user name "a%40b" and the host "h".
            if (at_sign_seen_)
                buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char ch : buffer_) {
                // Only the first colon separates name and password. Later ones go into the
                // password as "%3A".
                if (ch == ':' && !url_.password_given) {
                    url_.password_given = true;
                    continue;
                }
                percent_encode(url_.password_given ? url_.password : url_.username, ch,
                               EncodeSet::Userinfo);
            }
            buffer_.clear();
            return std::nullopt;
        }
        if (ends_authority()) {
            if (at_sign_seen_ && buffer_.empty())
                return ParseError::EmptyHost;
            pointer_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
            return std::nullopt;
        }
        buffer_ += c();
        return std::nullopt;
    }

    std::optional<ParseError> set_host_from_buffer() {
        auto host = parse_host(buffer_, !url_.special());
        if (auto* error = std::get_if<ParseError>(&host))
            return *error;
        url_.host = std::get<Host>(std::move(host));
        buffer_.clear();
        return std::nullopt;
    }

    std::optional<ParseError> host_state() {
        // A colon inside brackets belongs to an IPv6 address; only one outside them starts the
        // port. The host before a port may not be empty, whatever the scheme.
        if (c() == ':' && !eof() && !inside_brackets_) {
            if (buffer_.empty())
                return ParseError::EmptyHost;
            if (auto error = set_host_from_buffer())
                return error;
            state_ = State::Port;
            return std::nullopt;
        }
        if (ends_authority()) {
            // Steps back so that PathStart sees the character that ended the host.
            --pointer_;
            if (url_.special() && buffer_.empty())
                return ParseError::EmptyHost;
            if (auto error = set_host_from_buffer())
                return error;
            state_ = State::PathStart;
            return std::nullopt;
        }
        if (c() == '[')
            inside_brackets_ = true;
        if (c() == ']')
            inside_brackets_ = false;
        buffer_ += c();
        return std::nullopt;
    }

    std::optional<ParseError> port_state() {
        // A "0" in the buffer is replaced by the next digit, so "00080" goes through "0" and "8"
        // to "80".
        if (is_digit(c()) && !eof()) {
            // Leading zeros do not count, but a port of 6 or more significant digits cannot fit.
            if (!(buffer_ == "0" && c() == '0'))
                buffer_ = buffer_ == "0" ? std::string(1, c()) : buffer_ + c();
            if (buffer_.size() > 5)
                return ParseError::InvalidPort;
            return std::nullopt;
        }
        if (!ends_authority())
            return ParseError::InvalidPort;
        if (!buffer_.empty()) {
            // The buffer holds one to five digits, so stoul cannot throw, but values up to 99999
            // still need the range check.
            const unsigned long value = std::stoul(buffer_);
            if (value > 65535)
                return ParseError::InvalidPort;
            const auto port = static_cast<uint16_t>(value);
            if (default_port(url_.scheme) == port)
                url_.port.reset();
            else
                url_.port = port;
            buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
        return std::nullopt;
    }

    std::optional<ParseError> file_host_state() {
        if (!(eof() || c() == '/' || c() == '\\' || c() == '?' || c() == '#')) {
            buffer_ += c();
            return std::nullopt;
        }
        // The delimiter is left for the next state to read.
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // The buffer stays: the path state takes it as the drive.
            state_ = State::Path;
            return std::nullopt;
        }
        if (buffer_.empty()) {
            url_.host = Host{HostKind::Empty, {}};
            state_ = State::PathStart;
            return std::nullopt;
        }
        if (auto error = set_host_from_buffer())
            return error;
        // For files, "localhost" means the same as no host. The comparison works for any letter
        // case because parse_domain has lowered the name.
        if (url_.host->text == "localhost")
            url_.host = Host{HostKind::Empty, {}};
        state_ = State::PathStart;
        return std::nullopt;
    }

    void path_start_state() {
        if (url_.special()) {
            state_ = State::Path;
            // A leading slash is consumed, since path_text writes one before every segment.
            // Anything else is left for Path to read.
            if (c() != '/' && c() != '\\')
                --pointer_;
        } else if (c() == '?' && !eof()) {
            url_.query.emplace();
            state_ = State::Query;
        } else if (c() == '#' && !eof()) {
            url_.fragment.emplace();
            state_ = State::Fragment;
        } else if (!eof()) {
            state_ = State::Path;
            if (c() != '/')
                --pointer_;
        }
    }

    // Collects one encoded segment and deals with it when a slash, '?', '#' or the end of the
    // input closes it.
    void path_state() {
        const bool slash = !eof() && (c() == '/' || (url_.special() && c() == '\\'));
        if (!(eof() || slash || c() == '?' || c() == '#')) {
            percent_encode(buffer_, c(), EncodeSet::Path);
            return;
        }
        if (is_double_dot(buffer_)) {
            shorten_path();
            // A ".." that ends the path leaves an empty segment, so "/a/b/.." becomes "/a/" with
            // its closing slash. Before a slash nothing is added, as the next segment follows.
            if (!slash)
                url_.path.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            // Likewise "/a/." becomes "/a/". A "." followed by a slash matches no branch and
            // simply disappears.
            url_.path.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            // Only the first segment can be a drive; "C|" is stored as "C:" so that shorten_path
            // recognises it.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_))
                buffer_[1] = ':';
            url_.path.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c() == '?' && !eof()) {
            url_.query.emplace();
            state_ = State::Query;
        } else if (c() == '#' && !eof()) {
            url_.fragment.emplace();
            state_ = State::Fragment;
        }
    }

    void opaque_path_state() {
        if (eof())
            return;
        if (c() == '?') {
            url_.query.emplace();
            state_ = State::Query;
        } else if (c() == '#') {
            url_.fragment.emplace();
            state_ = State::Fragment;
        } else if (c() == ' ') {
            // A space stays as it is unless '?' or '#' comes right after it. Encoding that one
            // keeps the path from ending in a raw space, which cleaned_input would trim if the
            // path were later parsed on its own.
            const auto rest = remaining();
            const bool before_query = !rest.empty() && (rest[0] == '?' || rest[0] == '#');
            *url_.opaque_path += before_query ? "%20" : " ";
        } else {
            percent_encode(*url_.opaque_path, c(), EncodeSet::C0Control);
        }
    }

    void query_state() {
        if (!eof() && c() != '#') {
            buffer_ += c();
            return;
        }
        // The whole query is buffered and encoded once it ends. Special schemes also encode the
        // single quote, as "%27"; a further '?' is kept as it is.
        const EncodeSet set = url_.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
        for (char ch : buffer_)
            percent_encode(*url_.query, ch, set);
        buffer_.clear();
        if (c() == '#' && !eof()) {
            url_.fragment.emplace();
            state_ = State::Fragment;
        }
    }

    std::string input_;
    // The byte the current step reads, from -1 up to the input's length. States set it one below
    // the byte they want next, because the loop in run() adds 1.
    ptrdiff_t pointer_ = 0;
    State state_ = State::SchemeStart;
    std::string buffer_;
    // Set by the first '@' in the authority. A later '@' then adds "%40", and an empty host after
    // it is an error.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    // Filled in piece by piece while parsing; run() hands it out only on success, so callers never
    // see a half-parsed URL.
    Url url_;
};

}  // namespace

std::variant<Url, ParseError> parse(std::string_view input) {
    return Parser(cleaned_input(input)).run();
}

}  // namespace qel_common::url
