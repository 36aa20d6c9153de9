// Pages sent ahead: the links read out of hostile and ordinary markup and
// style sheets, and a child-parent pair where the parent pushes a page's
// subresources and the child answers them from its cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "../pxproxy/web/page_links.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Answer;
using test::FieldOf;
using test::Proxy;
using Links = std::vector<std::string>;

Links Html(const std::string &html, size_t most = 64, std::string *base = nullptr)
{
    Links out;
    std::string ignored;
    PxHtmlLinks(html, most, &out, base ? base : &ignored);
    return out;
}

Links Css(const std::string &css)
{
    Links out;
    PxCssLinks(css, 64, &out);
    return out;
}

TEST(PxPageLinks, MarkupNamesWhatABrowserFetches)
{
    struct Case {
        const char *what;
        std::string html;
        Links links;
    };
    const Case cases[] = {
        {"ordinary",
         "<link rel=\"stylesheet\" href=\"/a.css\"><script src=b.js defer></script><img src='c.png'>",
         {"/a.css", "b.js", "c.png"}},
        {"upper case and blanks", "<LINK REL=StyleSheet HREF = ' /a.css '>\n<IMG\tSRC=\"u.png\">", {"/a.css", "u.png"}},
        {"rels",
         "<link rel=icon href=i.ico><link rel=\"alternate stylesheet\" href=alt.css>"
         "<link rel=preload href=p.woff as=font><link rel=modulepreload href=m.js><link href=none.css>",
         {"p.woff", "m.js"}},
        {"comments", "<!-- <img src=\"x.png\"> --><img src=y.png><!-- <img src=z.png>", {"y.png"}},
        {"script text", "<script>document.write('<img src=\"no.png\">')</script><img src=yes.png>", {"yes.png"}},
        {"raw text elements", "<textarea><img src=t.png></textarea><title><img src=t2.png></title>", {}},
        {"style element", "<style>@import \"i.css\"; body { background: url(bg.png) }</style>", {"i.css", "bg.png"}},
        {"style attribute", "<div style=\"background-image: url('d.png')\"></div>", {"d.png"}},
        {"character references", "<img src=\"/q?a=1&amp;b=2&#38;c=&#x33;&lt;\">", {"/q?a=1&b=2&c=3&lt;"}},
        {"first of a name", "<img src=first.png src=second.png>", {"first.png"}},
        {"names that only start alike", "<img data-src=lazy.png><imgsrc=\"x\"><scriptx src=s.js>", {}},
        {"no value", "<img src><img src=\"\"><script src=>", {}},
        {"a cut-off tag is dropped", "<img src=ok.png><img src=\"never", {"ok.png"}},
        {"a tag that never ends", "<img src=a.png alt=\"x>y\" <img src=b.png>", {"a.png"}},
        {"stray brackets and bytes",
         std::string("<<>></<img src=n\0ul.png><3 <! <?x?>", 33),
         {std::string("n\0ul.png", 8)}},
        {"a link too long",
         "<img src=\"" + std::string(PX_LINK_MAX + 1, 'a') + "\"><img src=short.png>",
         {"short.png"}},
        {"an unclosed script hides the rest", "<script>var a = '<img src=x.png>';", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.links, Html(c.html));
    }
    std::string many, base;
    for (int i = 0; i < 1000; ++i) many += "<img src=i" + std::to_string(i) + ".png>";
    EXPECT_EQ((Links{"i0.png", "i1.png", "i2.png"}), Html(many, 3));
    EXPECT_EQ((Links{"x.png"}), Html("<base href='/sub/'><base href=/other/><img src=x.png>", 64, &base));
    EXPECT_EQ("/sub/", base);
}

TEST(PxPageLinks, StyleSheetsNameImportsAndUrls)
{
    struct Case {
        const char *css;
        Links links;
    };
    const Case cases[] = {
        {"a { background: url(\"a.png\") } b { src: url('b.woff2') format('woff2'), URL( c.ttf ) }",
         {"a.png", "b.woff2", "c.ttf"}},
        {"@import url(d.css); @import 'e.css' screen; @import \"f.css\";", {"d.css", "e.css", "f.css"}},
        {"/* url(no.png) */ x { content: 'url(nor.png)' } y { background: url(yes.png) }", {"yes.png"}},
        {"a { background: url(esc\\(aped.png) } b { background: url(\"q\\\"uote.png\") }", {}},
        {"a { background: url(never", {}},
        {"a { background: url(\"open", {"open"}},
        {"a { b: myurl(x.png); c: url(data:image/png;base64,AAAA) }", {"data:image/png;base64,AAAA"}},
        {"/* never closed url(x.png)", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(c.links, Css(c.css));
    }
}

TEST(PxPageLinks, ReferencesResolveAsABrowserAsksForThem)
{
    const std::string base = "http://Example.com:80/dir/page.html?x=1";
    struct Case {
        const char *reference;
        const char *absolute;  // null: not resolved
    };
    const Case cases[] = {
        {"a.css", "http://example.com/dir/a.css"},
        {"/b.js", "http://example.com/b.js"},
        {"../c.png", "http://example.com/c.png"},
        {"../../../d", "http://example.com/d"},
        {"./e/./f/../g", "http://example.com/dir/e/g"},
        {"h/..", "http://example.com/dir/"},
        {"?q=1", "http://example.com/dir/page.html?q=1"},
        {"//Other:8080/i", "http://other:8080/i"},
        {"//other", "http://other/"},
        {"HTTP://x.org/j#frag", "http://x.org/j"},
        {"/a%0d%0aSet-Cookie:%20x", "http://example.com/a%0d%0aSet-Cookie:%20x"},
        {"", nullptr},
        {"#top", nullptr},
        {"https://s/x", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:image/png;base64,AAAA", nullptr},
        {"mailto:a@b", nullptr},
        {"http:relative", nullptr},
        {"a b.png", nullptr},
        {"a\\b.png", nullptr},
        {"a\r\nHost: x", nullptr},
        {"caf\xc3\xa9.png", nullptr},
        {"//user:pw@h/", nullptr},
        {"//[::1]/", nullptr},
        {"//h:99999/", nullptr},
        {"//h:0/", nullptr},
        {"\"quoted\"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference);
        std::string out;
        const bool resolved = PxResolveLink(base, c.reference, &out);
        EXPECT_EQ(c.absolute != nullptr, resolved) << out;
        if (c.absolute && resolved) {
            EXPECT_EQ(c.absolute, out);
        }
    }
    std::string out;
    EXPECT_FALSE(PxResolveLink(base, "/" + std::string(PX_LINK_MAX, 'a'), &out));
    EXPECT_FALSE(PxResolveLink("not a url", "a.css", &out));
}

// ---------------------------------------------------------------------------
// A child and its parent on loopback, with a site on the test's origin.

const char *kCacheable = "Cache-Control: max-age=600\r\n";

struct Site {
    test::WebOrigin origin, other;
    std::vector<std::string> pushed;  // what the page names that may be kept
    Site()
    {
        // The page names a style sheet (which names a font and an image), a
        // script, an image, a script no cache may keep, an image of another
        // origin that the destination rule allows, a named one and one
        // outside the rule, and links to itself.
        other.Put("/site/elsewhere.png", std::string("Content-Type: image/png\r\n") + kCacheable, "e");
        const std::string elsewhere = other.Url("/site/elsewhere.png");
        origin.Put("/site/page.html", std::string("Content-Type: text/html; charset=utf-8\r\n") + kCacheable,
                   "<!DOCTYPE html><html><head><link rel=stylesheet href=\"css/a.css\">"
                   "<script src=\"/site/b.js\"></script><script src=nostore.js></script><script src=tagged.js></script>"
                   "</head>"
                   "<body><img src=\"img/c.png\"><img src=\"" +
                       elsewhere +
                       "\"><img src=http://other.example/n.png><img src=http://10.1.2.3/r.png>"
                       "<a href=page.html>again</a><img src=\"page.html#x\"></body></html>");
        origin.Put("/site/css/a.css", std::string("Content-Type: text/css\r\n") + kCacheable,
                   "@import url(../more.css); body { background: url(bg.png) } @font-face { src: url(/site/f.woff) }");
        origin.Put("/site/more.css", std::string("Content-Type: text/css\r\n") + kCacheable, "p { color: red }");
        origin.Put("/site/css/bg.png", std::string("Content-Type: image/png\r\n") + kCacheable, std::string(700, 'g'));
        origin.Put("/site/f.woff", std::string("Content-Type: font/woff\r\n") + kCacheable, std::string(900, 'f'));
        origin.Put("/site/b.js", std::string("Content-Type: application/javascript\r\n") + kCacheable,
                   "var b = 1;\n" + std::string(3000, '/'));
        origin.Put("/site/img/c.png", std::string("Content-Type: image/png\r\n") + kCacheable, std::string(2000, 'c'));
        origin.Put("/site/nostore.js", "Content-Type: application/javascript\r\nCache-Control: no-store\r\n", "n");
        origin.Put("/site/tagged.js",
                   "Content-Type: application/javascript\r\nCache-Control: no-cache\r\nETag: \"t\"\r\n", "t");
        pushed = {"/site/css/a.css", "/site/b.js",       "/site/img/c.png",
                  "/site/more.css",  "/site/css/bg.png", "/site/f.woff"};
    }
    std::string Body(const std::string &path)
    {
        std::lock_guard<std::mutex> held(origin.lock);
        return origin.site[path].second;
    }
    static constexpr int64_t kPushed = 7;  // pushed, with elsewhere.png
};

// One request on a connection of its own, read whole.
Answer Get(uint16_t port, const std::string &url, const std::string &fields = "")
{
    OsSocket s = test::Connect(port);
    std::string buffered;
    Answer a;
    if (test::SendAll(s, "GET " + url + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n"))
        a = test::ReadAnswer(s, &buffered);
    OsCloseSocket(s);
    return a;
}

// The page through the child: whole, as the origin has it.
Answer LoadPage(uint16_t child, Site &site, const std::string &fields = "")
{
    const Answer page = Get(child, site.origin.Url("/site/page.html"), fields);
    EXPECT_TRUE(page.complete);
    EXPECT_EQ(200, page.status);
    EXPECT_EQ(site.Body("/site/page.html"), page.body);
    EXPECT_EQ("", FieldOf(site.origin.Head("/site/page.html"), "X-PX-Push")) << "our fields stay on the link";
    return page;
}

int64_t StatusOf(uint16_t port, const char *key)
{
    const auto values = test::Status(port);
    auto at = values.find(key);
    return at == values.end() ? -1 : std::stoll(at->second);
}

struct Pair {
    Proxy parent, child;
    std::string parentDir = test::NewDir("parent");  // for a test to fill its cache first
    bool Start(const std::string &parentSwitches)
    {
        return test::Start(&parent, parentDir, " -N127.0.0.0/8" + parentSwitches) && StartChild(&child, "child");
    }
    // One more child of the same parent.
    bool StartChild(Proxy *another, const char *name)
    {
        return test::Start(another, test::NewDir(name),
                           " -N127.0.0.0/8 -P127.0.0.1 -d" + std::to_string(parent.port) + " -c1");
    }
    ~Pair()
    {
        EXPECT_TRUE(test::Stop(&child));
        EXPECT_TRUE(test::Stop(&parent));
    }
};

// With pushing on, the origin sees each subresource the page and its style
// sheet name once, fetched by the parent before the browser asks, without
// the page's cookie; the browser's requests, sent as soon as it has the
// page, are answered from the child's cache.
TEST(PxPush, ThePageSubresourcesComeAheadAndAreServedAsHits)
{
    Site site;
    ASSERT_NE(0, site.origin.port);
    Pair pair;
    ASSERT_TRUE(pair.Start(" -Y -Laccess.log"));
    const Answer page = LoadPage(pair.child.port, site, "Cookie: session=secret\r\n");
    EXPECT_EQ("", FieldOf(page.head, "X-PX-Push"));
    for (const std::string &path : site.pushed) {
        SCOPED_TRACE(path);
        const Answer a = Get(pair.child.port, site.origin.Url(path), "Cookie: session=secret\r\n");
        ASSERT_TRUE(a.complete);
        EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
        EXPECT_EQ(site.Body(path), a.body);
        EXPECT_EQ(1, site.origin.Hits(path));
        const std::string asked = site.origin.Head(path);
        EXPECT_EQ("", FieldOf(asked, "Cookie"));
        EXPECT_EQ("", FieldOf(asked, "X-PX-Push"));
        EXPECT_EQ("*/*", FieldOf(asked, "Accept"));
    }
    const Answer elsewhere = Get(pair.child.port, site.other.Url("/site/elsewhere.png"));
    EXPECT_EQ("HIT", FieldOf(elsewhere.head, "X-Cache"));
    EXPECT_EQ(1, site.other.Hits("/site/elsewhere.png"));
    // Fetched and not sent, since the child could not answer from them (one
    // it may not keep, one it must revalidate): the browser's own requests
    // go to the origin. The named image and the one outside the rule were
    // never listed.
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.parent.port, "push_skipped") == 2; }));
    // The one to revalidate stayed in the parent's cache: the browser's
    // request costs the origin a 304.
    for (const char *path : {"/site/nostore.js", "/site/tagged.js"}) {
        const Answer a = Get(pair.child.port, site.origin.Url(path));
        EXPECT_EQ(site.Body(path), a.body);
        EXPECT_EQ(2, site.origin.Hits(path)) << path;
    }
    EXPECT_EQ("", FieldOf(site.origin.Head("/site/nostore.js"), "If-None-Match"));
    EXPECT_EQ("\"t\"", FieldOf(site.origin.Head("/site/tagged.js"), "If-None-Match"));
    EXPECT_EQ(1, site.origin.Hits("/site/page.html"));
    EXPECT_EQ(Site::kPushed, StatusOf(pair.parent.port, "push_sent"));
    EXPECT_EQ(Site::kPushed, StatusOf(pair.child.port, "push_stored"));
    EXPECT_EQ(1, StatusOf(pair.parent.port, "push_pages"));
    EXPECT_EQ(Site::kPushed, test::Metric(pair.parent.port, "pxproxy_push_sent_total"));
    EXPECT_EQ(Site::kPushed, test::Metric(pair.child.port, "pxproxy_push_stored_total"));
    EXPECT_EQ(StatusOf(pair.child.port, "push_waits"), test::Metric(pair.child.port, "pxproxy_push_waits_total"));
    EXPECT_EQ(2, test::Metric(pair.parent.port, "pxproxy_push_skipped_total"));

    // A browser that takes its time finds the subresource there already,
    // fetched before it asked; one it asked for itself before (as a
    // browser does that reads the page as it comes) is not sent again.
    site.origin.Put("/site/later.html", std::string("Content-Type: text/html\r\n") + kCacheable,
                    "<script src=early.js></script><script src=later.js></script>");
    site.origin.Put("/site/early.js", std::string("Content-Type: application/javascript\r\n") + kCacheable, "e");
    EXPECT_EQ("e", Get(pair.child.port, site.origin.Url("/site/early.js")).body);
    site.origin.Put("/site/later.js", std::string("Content-Type: application/javascript\r\n") + kCacheable, "l");
    ASSERT_TRUE(Get(pair.child.port, site.origin.Url("/site/later.html")).complete);
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.child.port, "push_stored") == Site::kPushed + 1; }));
    EXPECT_EQ(1, site.origin.Hits("/site/later.js"));
    const int64_t waits = StatusOf(pair.child.port, "push_waits");
    const Answer later = Get(pair.child.port, site.origin.Url("/site/later.js"));
    EXPECT_EQ("HIT", FieldOf(later.head, "X-Cache"));
    EXPECT_EQ("l", later.body);
    EXPECT_EQ(1, site.origin.Hits("/site/later.js"));
    EXPECT_EQ(waits, StatusOf(pair.child.port, "push_waits")) << "nothing to wait for";
    EXPECT_EQ(1, site.origin.Hits("/site/early.js"));
    EXPECT_EQ(Site::kPushed + 1, StatusOf(pair.parent.port, "push_sent"));

    // The parent's log has a line for each answer it sent ahead.
    std::vector<std::string> pushedLines;
    EXPECT_TRUE(test::Eventually([&] {
        std::string log;
        pushedLines.clear();
        test::ReadFileBytes(test::JoinPath(pair.parent.dir, "access.log"), &log);
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
            if (log.substr(at, end - at).find(" PUSHED ") != std::string::npos)
                pushedLines.push_back(log.substr(at, end - at));
        return static_cast<int64_t>(pushedLines.size()) == Site::kPushed + 1;
    }));
    for (const std::string &path : site.pushed) {
        const std::string request = "\"GET " + site.origin.Url(path) + " HTTP/1.1\" 200 ";
        EXPECT_EQ(1, std::count_if(pushedLines.begin(), pushedLines.end(),
                                   [&](const std::string &l) { return l.find(request) != std::string::npos; }))
            << path;
    }
}

// A page the parent answers from its cache, fresh or revalidated, is
// pushed for as one it fetched: a second child gets the subresources
// ahead as the first did.
TEST(PxPush, APageFromTheParentsCacheIsPushedForToo)
{
    struct Case {
        const char *what, *pageFields;
        int pageHits;  // the origin's, after both children
    };
    const Case cases[] = {
        {"fresh in the parent's cache", kCacheable, 1},
        {"revalidated by the parent", "Cache-Control: no-cache\r\nETag: \"p1\"\r\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        ASSERT_NE(0, site.origin.port);
        site.origin.Put("/site/page.html", std::string("Content-Type: text/html; charset=utf-8\r\n") + c.pageFields,
                        site.Body("/site/page.html"));
        Pair pair;
        ASSERT_TRUE(pair.Start(" -Y"));
        LoadPage(pair.child.port, site);
        EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.child.port, "push_stored") == Site::kPushed; }));
        Proxy second;
        ASSERT_TRUE(pair.StartChild(&second, "second"));
        LoadPage(second.port, site);
        EXPECT_TRUE(test::Eventually([&] { return StatusOf(second.port, "push_stored") == Site::kPushed; }));
        EXPECT_EQ(c.pageHits, site.origin.Hits("/site/page.html"));
        EXPECT_EQ(2, StatusOf(pair.parent.port, "push_pages"));
        // What the parent pushed before it sends again from its own cache.
        for (const std::string &path : site.pushed) {
            SCOPED_TRACE(path);
            const Answer a = Get(second.port, site.origin.Url(path));
            EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
            EXPECT_EQ(site.Body(path), a.body);
            EXPECT_EQ(1, site.origin.Hits(path));
        }
        EXPECT_EQ(1, site.other.Hits("/site/elsewhere.png"));
        EXPECT_TRUE(test::Stop(&second));
    }
}

// What the parent sends ahead from its own cache says how old it is: a
// script it has kept for 1000 s of its 1200 comes with that age, and the
// child keeps it for what is left of its lifetime, not for 1200 s again.
TEST(PxPush, WhatIsPushedFromTheParentsCacheSaysHowOld)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    origin.Put("/o/page.html", std::string("Content-Type: text/html\r\n") + kCacheable,
               "<script src=/o/kept.js></script>");
    const std::string script = origin.Url("/o/kept.js");
    const uint64_t now = OsGetSystemTimeAsFileTime(), second = test::FILETIME_SECOND;
    Pair pair;
    ASSERT_TRUE(test::KeepInCache(pair.parentDir, script,
                                  "Content-Type: application/javascript\r\nCache-Control: max-age=1200\r\n",
                                  "var kept;", now - 1000 * second, now + 200 * second));
    ASSERT_TRUE(pair.Start(" -Y"));
    ASSERT_TRUE(Get(pair.child.port, origin.Url("/o/page.html")).complete);
    ASSERT_TRUE(test::Eventually([&] { return StatusOf(pair.child.port, "push_stored") == 1; }));
    const Answer a = Get(pair.child.port, script);
    EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
    EXPECT_EQ("var kept;", a.body);
    const std::string age = FieldOf(a.head, "Age");
    ASSERT_NE("", age);
    EXPECT_GE(std::stoll(age), 1000);
    EXPECT_LT(std::stoll(age), 1060);
    EXPECT_EQ(0, origin.Hits("/o/kept.js"));
}

// A browser request for a subresource that is announced and not yet come
// waits for it, and is answered from what came: the origin sees the
// parent's fetch only. Counted while it waits and once it waited.
TEST(PxPush, ARequestForAnAnnouncedSubresourceWaitsForIt)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    origin.Put("/w/page.html", std::string("Content-Type: text/html\r\n") + kCacheable,
               "<script src=/held/w.js></script>");
    Pair pair;
    ASSERT_TRUE(pair.Start(" -Y"));
    ASSERT_TRUE(Get(pair.child.port, origin.Url("/w/page.html")).complete);
    ASSERT_TRUE(test::Eventually([&] { return origin.Hits("/held/w.js") == 1; }));
    Answer script;
    std::thread browser([&] { script = Get(pair.child.port, origin.Url("/held/w.js")); });
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.child.port, "push_waiting") == 1; }));
    EXPECT_EQ(1, test::Metric(pair.child.port, "pxproxy_push_waiting"));
    origin.Release();
    browser.join();
    EXPECT_EQ("HIT", FieldOf(script.head, "X-Cache"));
    EXPECT_EQ(test::OriginText("/held/w.js"), script.body);
    EXPECT_EQ(1, origin.Hits("/held/w.js"));
    EXPECT_EQ(1, StatusOf(pair.child.port, "push_waits"));
    EXPECT_EQ(1, test::Metric(pair.child.port, "pxproxy_push_waits_total"));
    EXPECT_EQ(0, StatusOf(pair.child.port, "push_waiting"));
}

// Off by default, and for a page asked for with Authorization (one
// behind credentials names subresources behind them too): the child still
// offers, the parent sends nothing ahead, no field of ours reaches the
// origin, and each subresource is the browser's to fetch.
TEST(PxPush, NothingIsSentAheadWhenOffOrBehindCredentials)
{
    struct Case {
        const char *parent, *fields;
        int64_t budget;
    };
    for (const Case &c : {Case{"", "", 0}, Case{" -Y", "Authorization: Basic dTpw\r\n", 2048}}) {
        SCOPED_TRACE(std::string(c.parent) + " " + c.fields);
        Site site;
        ASSERT_NE(0, site.origin.port);
        Pair pair;
        ASSERT_TRUE(pair.Start(c.parent));
        LoadPage(pair.child.port, site, c.fields);
        const Answer css = Get(pair.child.port, site.origin.Url("/site/css/a.css"));
        ASSERT_TRUE(css.complete);
        EXPECT_NE("HIT", FieldOf(css.head, "X-Cache"));
        EXPECT_EQ(1, site.origin.Hits("/site/css/a.css"));
        for (const std::string &path : site.pushed) {
            EXPECT_EQ(path == "/site/css/a.css" ? 1 : 0, site.origin.Hits(path)) << path;
        }
        EXPECT_EQ(0, StatusOf(pair.parent.port, "push_pages"));
        EXPECT_EQ(c.budget, StatusOf(pair.parent.port, "push_budget_kb"));
    }
}

// The budget and the count of objects bound what a page pushes.
TEST(PxPush, BudgetAndCountBoundWhatIsPushed)
{
    Site site;
    ASSERT_NE(0, site.origin.port);
    std::string small = "<html>", many = "<html>";
    for (int i = 0; i < 3; ++i) {
        const std::string path = "/budget/" + std::to_string(i) + ".png";
        site.origin.Put(path, std::string("Content-Type: image/png\r\n") + kCacheable, std::string(600, 'b'));
        small += "<img src=" + path + ">";
    }
    for (int i = 0; i < 80; ++i) {
        const std::string path = "/count/" + std::to_string(i) + ".png";
        site.origin.Put(path, std::string("Content-Type: image/png\r\n") + kCacheable, "c");
        many += "<img src=" + path + ">";
    }
    site.origin.Put("/budget/page.html", std::string("Content-Type: text/html\r\n") + kCacheable, small);
    site.origin.Put("/count/page.html", std::string("Content-Type: text/html\r\n") + kCacheable, many);
    Pair pair;
    ASSERT_TRUE(pair.Start(" -Y1"));  // 1 KiB: room for one of the three
    ASSERT_TRUE(Get(pair.child.port, site.origin.Url("/budget/page.html")).complete);
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.child.port, "push_stored") == 1; }));
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.parent.port, "push_skipped") == 2; }));
    EXPECT_EQ(1, StatusOf(pair.parent.port, "push_sent"));
    ASSERT_TRUE(Get(pair.child.port, site.origin.Url("/count/page.html")).complete);
    EXPECT_TRUE(test::Eventually([&] { return StatusOf(pair.parent.port, "push_pages") == 2; }));
    EXPECT_TRUE(test::Eventually([&] {
        return StatusOf(pair.parent.port, "push_sent") + StatusOf(pair.parent.port, "push_skipped") == 3 + 64;
    }));
    int fetched = 0;
    for (int i = 0; i < 80; ++i) fetched += site.origin.Hits("/count/" + std::to_string(i) + ".png");
    EXPECT_EQ(64, fetched);
}

// A child that does not offer (an older one) gets pages and nothing after
// them: its next request on the connection gets its own answer. A field of
// ours that an origin sends starts nothing; one that offers gets the pushes
// in their order.
TEST(PxPush, AChildThatDoesNotOfferGetsNoPushes)
{
    Site site;
    ASSERT_NE(0, site.origin.port);
    site.origin.Put("/site/forged.html", std::string("Content-Type: text/html\r\nX-PX-Push: follows\r\n") + kCacheable,
                    "<img src=x.png>");
    site.origin.Put("/site/offered.html", std::string("Content-Type: text/html\r\n") + kCacheable,
                    "<img src=x.png><img src=img/c.png>");
    Proxy parent;
    ASSERT_TRUE(test::Start(&parent, test::NewDir("parent"), " -N127.0.0.0/8 -Y"));
    OsSocket s = test::Connect(parent.port);
    std::string buffered;
    const std::string child = "Via: 1.1 pxproxy (0123456789abcdef)\r\n";
    for (const char *path :
         {"/site/page.html", "/site/forged.html", "/site/css/a.css", "/site/offered.html", "/site/b.js"}) {
        SCOPED_TRACE(path);
        const bool offer = std::string(path) == "/site/offered.html";
        ASSERT_TRUE(test::SendAll(s, "GET " + site.origin.Url(path) + " HTTP/1.1\r\n" + child +
                                         (offer ? "X-PX-Push: accept\r\n" : "") + "\r\n"));
        const Answer a = test::ReadAnswer(s, &buffered);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(site.Body(path), a.body);
        EXPECT_EQ(offer ? "follows" : "", FieldOf(a.head, "X-PX-Push"));
        if (!offer) continue;
        // The list, then x.png (which the origin lacks) skipped and c.png.
        const Answer list = test::ReadAnswer(s, &buffered);
        EXPECT_EQ("list", FieldOf(list.head, "X-PX-Push"));
        EXPECT_EQ(site.origin.Url("/site/x.png") + "\r\n" + site.origin.Url("/site/img/c.png") + "\r\n", list.body);
        std::vector<std::string> kinds;
        for (Answer m; (m = test::ReadAnswer(s, &buffered)).complete;) {
            kinds.push_back(FieldOf(m.head, "X-PX-Push") + " " + FieldOf(m.head, "X-PX-Push-URL"));
            if (kinds.back() == "answer " + site.origin.Url("/site/img/c.png")) {
                EXPECT_EQ(site.Body("/site/img/c.png"), m.body);
            }
            if (kinds.back() == "end ") break;
        }
        std::sort(kinds.begin(), kinds.end() - 1);
        EXPECT_EQ((std::vector<std::string>{"answer " + site.origin.Url("/site/img/c.png"),
                                            "skip " + site.origin.Url("/site/x.png"), "end "}),
                  kinds);
    }
    OsCloseSocket(s);
    EXPECT_EQ(1, site.origin.Hits("/site/css/a.css"));
    EXPECT_EQ(1, site.origin.Hits("/site/b.js"));
    EXPECT_EQ(1, StatusOf(parent.port, "push_pages"));
    EXPECT_TRUE(test::Stop(&parent));
}

}  // namespace
