// Links out of markup and style sheets (page_links.h). A small tokenizer
// of its own rather than a whole HTML parser: it needs only tags and
// their attributes, and each step moves forward, so no input makes it loop
// or keep more than the links it gives.
#include "page_links.h"

#include "text.h"
#include "web.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether text at i starts with word, ASCII case-insensitively.
bool At(std::string_view text, size_t i, std::string_view word)
{
    if (text.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (PxLower(text[i + k]) != word[k]) return false;
    return true;
}

// Where word (lower case) next starts at or after i, case-insensitively;
// text.size() when nowhere.
size_t Find(std::string_view text, size_t i, std::string_view word)
{
    for (; i < text.size(); ++i)
        if (PxLower(text[i]) == word[0] && At(text, i, word)) return i;
    return text.size();
}

// Undoes &amp; and numeric references to ASCII; others stay as written.
std::string Unescape(std::string_view value)
{
    std::string out;
    for (size_t i = 0; i < value.size();) {
        if (value[i] != '&') {
            out += value[i++];
            continue;
        }
        const size_t semi = value.find(';', i);
        if (semi == std::string_view::npos || semi - i > 8) {
            out += value[i++];
            continue;
        }
        const std::string_view name = value.substr(i + 1, semi - i - 1);
        unsigned code = 0;
        bool numeric = name.size() > 1 && name[0] == '#', ok = numeric;
        const bool hex = numeric && (name[1] == 'x' || name[1] == 'X');
        for (size_t k = hex ? 2 : 1; numeric && k < name.size(); ++k) {
            const char c = PxLower(name[k]);
            const int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0 || code > 0x10000) ok = false;
            else code = code * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        }
        if (ok && code > 0 && code < 0x80) {
            out += static_cast<char>(code);
        } else if (name == "amp") {
            out += '&';
        } else {
            out += value.substr(i, semi + 1 - i);
        }
        i = semi + 1;
    }
    return out;
}

void Keep(std::string_view value, size_t most, std::vector<std::string> *out)
{
    size_t b = 0, e = value.size();
    while (b < e && Blank(value[b])) ++b;
    while (e > b && Blank(value[e - 1])) --e;
    if (e > b && e - b <= PX_LINK_MAX && out->size() < most) out->push_back(Unescape(value.substr(b, e - b)));
}

// An attribute's value after its '=', quoted or not; *i moves past it.
std::string_view ReadValue(std::string_view html, size_t *i)
{
    for (++*i; *i < html.size() && Blank(html[*i]);) ++*i;
    if (*i < html.size() && (html[*i] == '"' || html[*i] == '\'')) {
        const char quote = html[(*i)++];
        const size_t end = std::min(html.find(quote, *i), html.size());
        const std::string_view value = html.substr(*i, end - *i);
        *i = end < html.size() ? end + 1 : end;
        return value;
    }
    const size_t at = *i;
    while (*i < html.size() && !Blank(html[*i]) && html[*i] != '>') ++*i;
    return html.substr(at, *i - at);
}

struct Tag {
    std::string name;
    std::string_view rel, href, src, style;
};

// Reads the tag whose name starts at i; returns where it ends (after its
// '>'), npos for a tag the text cuts off, which a browser drops.
size_t ReadTag(std::string_view html, size_t i, Tag *tag)
{
    while (i < html.size() && tag->name.size() < 16 && (Letter(html[i]) || (html[i] >= '0' && html[i] <= '9')))
        tag->name += PxLower(html[i++]);
    while (i < html.size()) {
        while (i < html.size() && (Blank(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') return i + 1;
        const size_t nameAt = i;
        while (i < html.size() && !Blank(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
        const std::string_view name = html.substr(nameAt, i - nameAt);
        while (i < html.size() && Blank(html[i])) ++i;
        std::string_view value;
        if (i < html.size() && html[i] == '=') value = ReadValue(html, &i);
        // The first of a name counts, as in a browser.
        auto take = [&](const char *wanted, std::string_view *field) {
            if (field->data() == nullptr && name.size() == std::char_traits<char>::length(wanted) &&
                At(name, 0, wanted))
                *field = value.data() ? value : std::string_view("", 0);
        };
        take("rel", &tag->rel);
        take("href", &tag->href);
        take("src", &tag->src);
        take("style", &tag->style);
    }
    return std::string_view::npos;
}

bool RelNames(std::string_view rel, const char *token)
{
    return PxHasToken(PxLowerText(std::string(rel.substr(0, 256))), token);
}

}  // namespace

namespace {

// A style sheet read left to right, one construct at a time.
struct CssReader {
    std::string_view css;
    size_t most;
    std::vector<std::string> *out;
    size_t i = 0;

    // A string from its quote at i; i moves past its end.
    std::string_view Quoted()
    {
        const char quote = css[i];
        const size_t at = ++i;
        while (i < css.size() && css[i] != quote && css[i] != '\n') i += css[i] == '\\' ? 2 : 1;
        i = std::min(i, css.size());
        const std::string_view value = css.substr(at, i - at);
        if (i < css.size()) ++i;
        return value;
    }
    bool AtQuote() const { return i < css.size() && (css[i] == '"' || css[i] == '\''); }
    void SkipBlanks()
    {
        while (i < css.size() && Blank(css[i])) ++i;
    }
    // What url( holds, from just after it.
    void Url()
    {
        SkipBlanks();
        if (AtQuote()) return Keep(Quoted(), most, out);
        const size_t at = i;
        while (i < css.size() && css[i] != ')' && css[i] != '"' && css[i] != '\'' && css[i] != '(') ++i;
        if (i < css.size() && css[i] == ')') Keep(css.substr(at, i - at), most, out);
    }
    void Step()
    {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            const size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            Quoted();  // a string that is not an import's names nothing
        } else if (c == '@' && At(css, i, "@import")) {
            i += 7;
            SkipBlanks();
            if (AtQuote()) Keep(Quoted(), most, out);
        } else if ((c == 'u' || c == 'U') && At(css, i, "url(") && (i == 0 || !Letter(css[i - 1]))) {
            i += 4;
            Url();
        } else {
            ++i;
        }
    }
};

}  // namespace

void PxCssLinks(std::string_view css, size_t most, std::vector<std::string> *out)
{
    const size_t before = out->size();
    CssReader reader{css, most, out};
    while (reader.i < css.size() && out->size() < most) reader.Step();
    // Escapes would need undoing to name the same URL the browser asks for.
    for (size_t k = out->size(); k-- > before;)
        if ((*out)[k].find('\\') != std::string::npos) out->erase(out->begin() + static_cast<long>(k));
}

void PxHtmlLinks(std::string_view html, size_t most, std::vector<std::string> *out, std::string *base)
{
    base->clear();
    bool haveBase = false;
    size_t i = 0;
    while (out->size() < most) {
        i = html.find('<', i);
        if (i == std::string_view::npos || i + 1 >= html.size()) return;
        if (At(html, i, "<!--")) {
            const size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (!Letter(html[i + 1])) {
            // An end tag, a declaration, a processing instruction or a bare '<'.
            ++i;
            continue;
        }
        Tag tag;
        i = ReadTag(html, i + 1, &tag);
        if (i == std::string_view::npos) return;
        if (tag.style.data()) PxCssLinks(tag.style, most, out);
        if (tag.name == "link" && tag.href.data() &&
            ((RelNames(tag.rel, "stylesheet") && !RelNames(tag.rel, "alternate")) || RelNames(tag.rel, "preload") ||
             RelNames(tag.rel, "modulepreload")))
            Keep(tag.href, most, out);
        else if ((tag.name == "script" || tag.name == "img") && tag.src.data()) Keep(tag.src, most, out);
        else if (tag.name == "base" && tag.href.data() && !haveBase) {
            haveBase = true;
            *base = Unescape(tag.href.substr(0, PX_LINK_MAX));
        }
        // Raw text: its content is no markup.
        static const char *const raw[] = {"script", "style", "textarea", "title", "xmp", "noscript", "iframe"};
        for (const char *r : raw) {
            if (tag.name != r) continue;
            const std::string close = std::string("</") + r;
            const size_t end = Find(html, i, close);
            if (tag.name == "style") PxCssLinks(html.substr(i, end - i), most, out);
            i = end;
            break;
        }
    }
}

namespace {

// Whether a request line carries the reference as it is.
bool Plain(const std::string &ref)
{
    for (unsigned char c : ref)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '^')
            return false;
    return true;
}

std::string AuthorityOf(const PxTarget &t) { return t.host + (t.port == 80 ? "" : ":" + std::to_string(t.port)); }

// A scheme and an authority at the reference's start: only http is ours,
// and only with its authority, which replaces *authority. *ref keeps the
// path and query. False for any other scheme or a malformed authority.
bool TakeAuthority(std::string *ref, std::string *authority)
{
    const size_t colon = ref->find(':'), slash = ref->find_first_of("/?");
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        if (PxLowerText(ref->substr(0, colon)) != "http" || ref->compare(colon + 1, 2, "//") != 0) return false;
        ref->erase(0, colon + 1);
    }
    if (ref->compare(0, 2, "//") != 0) return true;
    PxTarget to;
    const size_t end = ref->find_first_of("/?", 2);
    if (!PxParseAuthority(ref->substr(2, end == std::string::npos ? std::string::npos : end - 2), 80, &to))
        return false;
    *authority = AuthorityOf(to);
    *ref = end == std::string::npos ? "/" : ref->substr(end);
    if ((*ref)[0] == '?') *ref = "/" + *ref;
    return true;
}

// A path without its dot segments, as RFC 3986 section 5.2.4 removes them.
std::string WithoutDots(const std::string &path)
{
    std::vector<std::string> segments;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(at, end - at);
        const bool last = end == path.size();
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (segment == ".") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        at = end + 1;
    }
    std::string clean;
    for (const std::string &s : segments) clean += "/" + s;
    return clean.empty() ? "/" : clean;
}

}  // namespace

bool PxResolveLink(const std::string &base, const std::string &reference, std::string *absolute)
{
    PxTarget from;
    if (!PxParseHttpTarget(base, &from)) return false;
    std::string ref = reference.substr(0, reference.find('#'));
    if (ref.empty() || ref.size() > PX_LINK_MAX || !Plain(ref)) return false;
    std::string authority = AuthorityOf(from);
    if (!TakeAuthority(&ref, &authority)) return false;
    const size_t q = ref.find('?');
    const std::string query = q == std::string::npos ? "" : ref.substr(q);
    std::string path = ref.substr(0, q);
    const std::string basePath = from.path.substr(0, from.path.find('?'));
    if (path.empty()) {
        path = basePath;
        if (query.empty()) return false;  // the document itself
    } else if (path[0] != '/') {
        path = basePath.substr(0, basePath.rfind('/') + 1) + path;
    }
    *absolute = "http://" + authority + WithoutDots(path) + query;
    return absolute->size() <= PX_LINK_MAX;
}
