// printk and the kernel formatter. Each printed line goes to a ring of the last 100000 lines
// (level and text), and to stderr when echo is on (kmodel::log_echo_to_stderr or QEL_LOG=1).
// printk never sleeps: it may be called from any context.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include "platform/internal.h"

namespace {

// Upper bound on the ring. vprintk drops one line from the front for each line it appends beyond
// this, so the oldest go first.
constexpr size_t RING_LINES = 100000;
// Level given to a message that has no level prefix, or whose prefix character is not a digit from
// 0 to 7.
constexpr int DEFAULT_LEVEL = 4;

struct Ring {
    std::mutex mu;
    std::deque<kmodel::LogLine> lines;
};
// The Ring is allocated once and never deleted, so code that logs during static destruction or
// from a late thread still finds a live mutex and deque.
Ring& ring() {
    static Ring* r = new Ring;
    return *r;
}

std::atomic<int> g_echo{-1};  // -1: not decided yet (reads QEL_LOG)

bool echo_on() {
    int e = g_echo.load(std::memory_order_relaxed);
    if (e < 0) {
        const char* v = getenv("QEL_LOG");
        e = (v && v[0] == '1') ? 1 : 0;
        int expected = -1;
        // The swap succeeds only while the value is still -1. If log_echo_to_stderr stored a
        // choice in the meantime, that choice stays, and the reload below picks it up instead of
        // the environment's answer.
        g_echo.compare_exchange_strong(expected, e);
        e = g_echo.load();
    }
    return e == 1;
}

// ---- formatter ----

struct Out {
    char* buf;
    size_t size;
    size_t pos = 0;
    // Counts every character but stores only those that fit, keeping the last byte free for the
    // terminator. Because pos runs on past the end, the final pos is the full untruncated length,
    // and a null buf turns the formatter into a pure length measurement.
    void put(char c) {
        if (buf && pos + 1 < size) buf[pos] = c;
        pos++;
    }
    void puts(const char* s, size_t n) {
        for (size_t i = 0; i < n; i++) put(s[i]);
    }
    void pad(char c, int n) {
        for (int i = 0; i < n; i++) put(c);
    }
};

// One parsed conversion specification. Here -1 means "not given", which for prec differs from 0:
// an explicit zero precision prints no digits for the value 0 and no characters of a string.
struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;
    int prec = -1;
};

void emit_str(Out& o, const Conversion& sp, const char* s, size_t n) {
    int padn = sp.width > (int)n ? sp.width - (int)n : 0;
    if (!sp.left) o.pad(' ', padn);
    o.puts(s, n);
    if (sp.left) o.pad(' ', padn);
}

// Takes the magnitude and sign separately and lays the field out as spaces, sign, 0x, zeros,
// digits, spaces. For example, %+8.3d with 5 has one digit, two precision zeros and a sign, so len
// is 4 and four spaces go in front: "    +005".
void emit_num(Out& o, const Conversion& sp, unsigned long long v, bool negative, int base, bool upper) {
    // Filled from the least significant digit up and printed backwards. A 64-bit value needs at
    // most 22 digits in base 8, the smallest base used here.
    char digits[72];
    int nd = 0;
    const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!(v == 0 && sp.prec == 0)) {
        do {
            digits[nd++] = dig[v % (unsigned)base];
            v /= (unsigned)base;
        } while (v);
    }
    const char* prefix = "";
    if (negative)
        prefix = "-";
    else if (sp.plus)
        prefix = "+";
    else if (sp.space)
        prefix = " ";
    char altp[3] = {0, 0, 0};
    // A zero value gets no 0x prefix, and neither does an empty digit string.
    if (sp.alt && base == 16 && nd > 0 && !(nd == 1 && digits[0] == '0')) {
        altp[0] = '0';
        altp[1] = upper ? 'X' : 'x';
    }
    int zeros = sp.prec > nd ? sp.prec - nd : 0;
    // The octal alternate form guarantees one leading zero, adding it only if precision has not
    // already supplied one and the top digit is not 0: 8 gives "010", while 0 stays "0".
    if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
    int len = (int)strlen(prefix) + (int)strlen(altp) + zeros + nd;
    int padn = sp.width > len ? sp.width - len : 0;
    // The 0 flag gives way to left alignment and to an explicit precision. Zero padding is emitted
    // after the sign and 0x, so %#010x with 255 gives "0x000000ff".
    bool zero_pad = sp.zero && !sp.left && sp.prec < 0;
    if (!sp.left && !zero_pad) o.pad(' ', padn);
    o.puts(prefix, strlen(prefix));
    o.puts(altp, strlen(altp));
    if (zero_pad) o.pad('0', padn);
    o.pad('0', zeros);
    while (nd > 0) o.put(digits[--nd]);
    if (sp.left) o.pad(' ', padn);
}

// Goes through emit_str, so width and left alignment apply but the padding is always spaces, and
// precision is ignored.
void emit_ptr_hex(Out& o, Conversion sp, unsigned long v) {
    char tmp[24];
    int n = snprintf(tmp, sizeof tmp, "0x%lx", v);
    emit_str(o, sp, tmp, (size_t)n);
}

}  // namespace

// Returns the length the complete output would have, excluding the terminator, even when the
// buffer is too small. With size 4 and the text "hello" it stores "hel" and returns 5.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    Out o{buf, size};
    for (const char* p = fmt; *p; p++) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        const char* start = p;
        p++;
        Conversion sp;
        // Flags may come in any order and repeat. A 0 is taken as a flag here, so the width parsed
        // next starts at a nonzero digit.
        for (;; p++) {
            if (*p == '-') sp.left = true;
            else if (*p == '+') sp.plus = true;
            else if (*p == ' ') sp.space = true;
            else if (*p == '#') sp.alt = true;
            else if (*p == '0') sp.zero = true;
            else break;
        }
        if (*p == '*') {
            sp.width = va_arg(args, int);
            // A negative width argument means left alignment with its absolute value: -6 acts like
            // "%-6".
            if (sp.width < 0) {
                sp.left = true;
                sp.width = -sp.width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            // A dot with no digits after it means precision 0.
            sp.prec = 0;
            if (*p == '*') {
                sp.prec = va_arg(args, int);
                // A negative precision argument counts as no precision at all.
                if (sp.prec < 0) sp.prec = -1;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') sp.prec = sp.prec * 10 + (*p++ - '0');
            }
        }
        enum { L_INT, L_CHAR, L_SHORT, L_LONG, L_LLONG, L_SIZE } len = L_INT;
        if (p[0] == 'h' && p[1] == 'h') { len = L_CHAR; p += 2; }
        else if (*p == 'h') { len = L_SHORT; p++; }
        else if (p[0] == 'l' && p[1] == 'l') { len = L_LLONG; p += 2; }
        else if (*p == 'l') { len = L_LONG; p++; }
        else if (*p == 'z' || *p == 't') { len = L_SIZE; p++; }
        else if (*p == 'j') { len = L_LLONG; p++; }
        char conv = *p;
        switch (conv) {
            case 'd':
            case 'i': {
                long long v;
                switch (len) {
                    // Variadic arguments narrower than int arrive promoted, so they are fetched as
                    // int and then cut down: %hhd with 300 prints 44.
                    case L_CHAR: v = (signed char)va_arg(args, int); break;
                    case L_SHORT: v = (short)va_arg(args, int); break;
                    case L_LONG: v = va_arg(args, long); break;
                    case L_LLONG: v = va_arg(args, long long); break;
                    case L_SIZE: v = va_arg(args, ssize_t); break;
                    default: v = va_arg(args, int); break;
                }
                // Negating in unsigned arithmetic gives the right magnitude even for the smallest
                // long long, whose signed negation would overflow.
                unsigned long long mag = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
                emit_num(o, sp, mag, v < 0, 10, false);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v;
                switch (len) {
                    case L_CHAR: v = (unsigned char)va_arg(args, unsigned int); break;
                    case L_SHORT: v = (unsigned short)va_arg(args, unsigned int); break;
                    case L_LONG: v = va_arg(args, unsigned long); break;
                    case L_LLONG: v = va_arg(args, unsigned long long); break;
                    case L_SIZE: v = va_arg(args, size_t); break;
                    default: v = va_arg(args, unsigned int); break;
                }
                Conversion us = sp;
                // Sign flags have no effect on unsigned conversions.
                us.plus = us.space = false;
                emit_num(o, us, v, false, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
                break;
            }
            case 'c': {
                char c = (char)va_arg(args, int);
                emit_str(o, sp, &c, 1);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // With a precision, strnlen reads no further than that many bytes, so the string
                // need not be terminated within them.
                size_t n = sp.prec >= 0 ? strnlen(s, (size_t)sp.prec) : strlen(s);
                emit_str(o, sp, s, n);
                break;
            }
            case 'p': {
                unsigned long v = (unsigned long)va_arg(args, void*);
                if (p[1] == 's' || p[1] == 'S') {
                    bool with_off = p[1] == 'S';
                    // Steps onto the s or S so that the outer loop does not print it as text. Any
                    // other letter after %p is left alone and comes out literally.
                    p++;
                    char tmp[KSYM_NAME_LEN + 48];
                    const char* name = lookup_symbol_name(v);
                    if (!name) {
                        emit_ptr_hex(o, sp, v);
                        break;
                    }
                    if (with_off) {
                        unsigned long start = 0, sz = 0;
                        kmodel_symbol_bounds(v, &start, &sz);
                        int n = snprintf(tmp, sizeof tmp, "%s+0x%lx/0x%lx", name, v - start, sz);
                        // snprintf returns the untruncated length, so it is clamped to what tmp
                        // really holds.
                        emit_str(o, sp, tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
                    } else {
                        emit_str(o, sp, name, strlen(name));
                    }
                } else {
                    emit_ptr_hex(o, sp, v);
                }
                break;
            }
            case '%':
                o.put('%');
                break;
            default:
                // Unknown conversion: print it as written and consume no argument.
                o.puts(start, (size_t)(p - start) + (*p ? 1 : 0));
                // The format ended inside a conversion. Stepping back lets the loop's own
                // increment land on the terminator again instead of running past it.
                if (!*p) p--;
                break;
        }
    }
    // Terminates right after the text, or in the last byte when the text was cut. A size of 0
    // writes nothing.
    if (buf && size > 0) buf[o.pos < size ? o.pos : size - 1] = '\0';
    return (int)o.pos;
}

int ksnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kvsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Formats twice, first to measure and then to fill, and stores one ring entry per line of text.
// The message "\001" "3a\nb\n" becomes the entries "a" and "b", both at level 3, and the return
// value is 6 because prefix and newlines count.
int vprintk(const char* fmt, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_copy(copy, args);
    int n = kvsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text((size_t)n, '\0');
    kvsnprintf(text.data(), (size_t)n + 1, fmt, args);
    int level = DEFAULT_LEVEL;
    size_t off = 0;
    if (text.size() >= 2 && text[0] == '\001') {
        if (text[1] >= '0' && text[1] <= '7') level = text[1] - '0';
        off = 2;
    }
    std::string body = text.substr(off);
    // A message with nothing after its prefix stores no line, whereas a lone newline stores one
    // empty line.
    if (body.empty()) return n;
    // Only one trailing newline is removed; further ones produce empty lines.
    if (body.back() == '\n') body.pop_back();
    std::vector<std::string> lines;
    size_t s = 0;
    for (;;) {
        size_t e = body.find('\n', s);
        lines.push_back(body.substr(s, e == std::string::npos ? std::string::npos : e - s));
        if (e == std::string::npos) break;
        s = e + 1;
    }
    bool echo = echo_on();
    Ring& r = ring();
    // Held over the whole loop, so the lines of one message stay adjacent in the ring.
    std::lock_guard<std::mutex> g(r.mu);
    for (auto& l : lines) {
        // Echoing has to come before the push, which moves the text out of l.
        if (echo) fprintf(stderr, "<%d>%s\n", level, l.c_str());
        r.lines.push_back(kmodel::LogLine{level, std::move(l)});
        if (r.lines.size() > RING_LINES) r.lines.pop_front();
    }
    return n;
}

int printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

namespace kmodel {

// Returns a copy, oldest line first, which later printk calls do not change.
std::vector<LogLine> log_lines() {
    Ring& r = ring();
    std::lock_guard<std::mutex> g(r.mu);
    return std::vector<LogLine>(r.lines.begin(), r.lines.end());
}

void log_clear() {
    Ring& r = ring();
    std::lock_guard<std::mutex> g(r.mu);
    r.lines.clear();
}

// Matches a whole stored line at exactly this level; stored text has neither the level prefix nor
// a newline.
bool log_contains(int level, const std::string& text) {
    Ring& r = ring();
    std::lock_guard<std::mutex> g(r.mu);
    for (const LogLine& l : r.lines)
        if (l.level == level && l.text == text) return true;
    return false;
}

// Looks within single lines at any level, so a fragment spanning a newline is not found.
bool log_contains_substr(const std::string& fragment) {
    Ring& r = ring();
    std::lock_guard<std::mutex> g(r.mu);
    for (const LogLine& l : r.lines)
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}

// Overrides QEL_LOG from here on, since echo_on consults the environment only while the value is
// negative.
void log_echo_to_stderr(bool on) { g_echo.store(on ? 1 : 0); }

}  // namespace kmodel
