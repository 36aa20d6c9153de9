// A child pxproxy and its parent on the compressed link: the coding they
// agree on from what each has, the client that gets what it asked for, and
// the child's cache that keeps an answer in the coding it came in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pxproxy/web/codecs.h"
#include "proxy_support.h"
#include "test_support.h"
#include "web_origin.h"

namespace {

using test::Answer;
using test::FieldOf;
using test::Proxy;

// One request on a connection of its own, read whole.
Answer Ask(const std::string &method, uint16_t port, const std::string &url, const std::string &fields,
           const std::string &version = "1.1")
{
    OsSocket s = test::Connect(port);
    std::string buffered;
    Answer a;
    if (test::SendAll(s, method + " " + url + " HTTP/" + version + "\r\n" + fields + "Connection: close\r\n\r\n"))
        a = test::ReadAnswer(s, &buffered, method);
    OsCloseSocket(s);
    return a;
}

Answer Get(uint16_t port, const std::string &url, const std::string &fields, const std::string &version = "1.1")
{
    return Ask("GET", port, url, fields, version);
}

bool Have(const std::string &codings)
{
    if (codings.empty()) return true;
    std::vector<PxLinkCoding> parsed;
    std::string error;
    return PxParseLinkCodings(codings, &parsed, &error);
}

// A parent and a child, each started with its own PXPROXY_LINK_CODINGS
// ("" for this build's).
struct Pair {
    Proxy parent, child;
    bool Start(const std::string &parentCodings, const std::string &childCodings)
    {
        {
            test::ScopedEnvironment codings("PXPROXY_LINK_CODINGS", parentCodings.c_str());
            if (!test::Start(&parent, test::NewDir("parent"))) return false;
        }
        test::ScopedEnvironment codings("PXPROXY_LINK_CODINGS", childCodings.c_str());
        return test::Start(&child, test::NewDir("child"), " -P127.0.0.1 -d" + std::to_string(parent.port) + " -c1");
    }
};

// Each end offers what it has; the link carries the parent's best that the
// child offered, and gzip when either has nothing better. A client that
// takes every coding gets the link's as it came; one that takes none gets
// the origin's bytes.
TEST(PxLink, ChildAndParentAgreeOnTheBestCodingBothHave)
{
    struct Case {
        const char *parent, *child, *link, *offer;  // offer: null for this build's
    };
    const Case cases[] = {
        {"", "gzip", "gzip", "gzip"},                                // a child without zstd and brotli
        {"gzip", "", "gzip", nullptr},                               // a parent without them
        {"zstd,br,gzip", "zstd,br,gzip", "zstd", "zstd, br, gzip"},  // both with all
        {"br,gzip", "zstd,br,gzip", "br", "zstd, br, gzip"},         // the parent has no zstd
        {"zstd,gzip", "br,gzip", "gzip", "br, gzip"},                // no better coding in common
    };
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    int n = 0, ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("parent ") + c.parent + ", child " + c.child);
        if (!Have(c.parent) || !Have(c.child)) continue;  // a build without the coding
        ++ran;
        Pair pair;
        ASSERT_TRUE(pair.Start(c.parent, c.child));
        const std::string path = "/text/agree" + std::to_string(n++);
        const Answer coded = Get(pair.child.port, origin.Url(path), "Accept-Encoding: zstd, br, gzip\r\n");
        ASSERT_TRUE(coded.complete);
        EXPECT_EQ(c.link, FieldOf(coded.head, "Content-Encoding"));
        EXPECT_EQ(test::OriginText(path), test::Decoded(c.link, coded.body));
        // The child's offer, in a field any proxy between them passes on.
        EXPECT_EQ(c.offer ? c.offer : PxLinkAcceptEncoding(), FieldOf(origin.Head(path), "Accept-Encoding"));

        const std::string other = "/text/plain" + std::to_string(n++);
        const Answer plain = Get(pair.child.port, origin.Url(other), "Accept-Encoding: deflate\r\n");
        ASSERT_TRUE(plain.complete);
        EXPECT_EQ("", FieldOf(plain.head, "Content-Encoding"));
        EXPECT_EQ(test::OriginText(other), plain.body);
        EXPECT_TRUE(test::Stop(&pair.child));
        EXPECT_TRUE(test::Stop(&pair.parent));
    }
    EXPECT_LE(2, ran) << "the rows every build has";
}

// An origin that gzips without Vary: the child keeps its answer as it came,
// gives it as it is to clients that take gzip and the origin's text to
// those that do not, a 1.0 client included, without asking again.
TEST(PxLink, ChildKeepsTheOriginsGzipAndDecodesItForOthers)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    Pair pair;
    ASSERT_TRUE(pair.Start("", ""));
    const std::string path = "/gzip/page";
    const std::string text = test::OriginText(path);
    const Answer first = Get(pair.child.port, origin.Url(path), "Accept-Encoding: gzip, deflate\r\n");
    ASSERT_TRUE(first.complete);
    EXPECT_EQ("gzip", FieldOf(first.head, "Content-Encoding")) << "the origin's own coding goes on as it is";
    EXPECT_EQ(test::Encoded("gzip", text), first.body);

    struct Case {
        const char *fields, *version, *coding;
    };
    const Case cases[] = {
        {"Accept-Encoding: gzip\r\n", "1.1", "gzip"},
        {"", "1.1", ""},
        {"Accept-Encoding: br, gzip;q=0\r\n", "1.1", ""},
        {"", "1.0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fields) + " HTTP/" + c.version);
        const Answer a = Get(pair.child.port, origin.Url(path), c.fields, c.version);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ("HIT", FieldOf(a.head, "X-Cache"));
        EXPECT_EQ(c.coding, FieldOf(a.head, "Content-Encoding"));
        EXPECT_EQ(*c.coding ? first.body : text, a.body);
    }
    EXPECT_EQ(1, origin.Hits(path));
    EXPECT_TRUE(test::Stop(&pair.child));
    EXPECT_TRUE(test::Stop(&pair.parent));
}

// A HEAD gets the fields a GET of the same URL gets, for every client: the
// coding it would be given (the origin's gzip, the link's, or none when it
// is decoded) and the framing that goes with it, on this build's link and
// on a gzip one, whose coding a gzip client takes as it came.
TEST(PxLink, HeadCarriesTheFieldsAGetWould)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    struct Case {
        const char *fields, *version;
    };
    const Case clients[] = {
        {"", "1.1"},
        {"Accept-Encoding: gzip\r\n", "1.1"},
        {"", "1.0"},
    };
    int n = 0;
    for (const char *link : {"", "gzip"}) {
        SCOPED_TRACE(std::string("link codings \"") + link + "\"");
        Pair pair;
        ASSERT_TRUE(pair.Start(link, link));
        for (const char *kind : {"/gzip/", "/text/"}) {
            for (const Case &c : clients) {
                const std::string path = kind + std::string("head") + std::to_string(n++);
                SCOPED_TRACE(path + " " + c.fields + " HTTP/" + c.version);
                const Answer head = Ask("HEAD", pair.child.port, origin.Url(path), c.fields, c.version);
                const Answer get = Get(pair.child.port, origin.Url(path), c.fields, c.version);
                ASSERT_TRUE(head.complete);
                ASSERT_TRUE(get.complete);
                EXPECT_EQ("", head.body);
                for (const char *field : {"Content-Encoding", "Content-Length", "Transfer-Encoding"})
                    EXPECT_EQ(FieldOf(get.head, field), FieldOf(head.head, field)) << field;
            }
        }
        EXPECT_TRUE(test::Stop(&pair.child));
        EXPECT_TRUE(test::Stop(&pair.parent));
    }
}

// The parent answers a second child from its own cache, compressed for it
// as a relayed answer would be.
TEST(PxLink, ParentCompressesItsCacheHitsForAChild)
{
    test::WebOrigin origin;
    ASSERT_NE(0, origin.port);
    Pair pair;
    ASSERT_TRUE(pair.Start("", ""));
    Proxy second;
    ASSERT_TRUE(
        test::Start(&second, test::NewDir("second"), " -P127.0.0.1 -d" + std::to_string(pair.parent.port) + " -c1"));
    const std::string path = "/text/shared";
    const std::string best = PxCodingToken(PxDefaultLinkCodings().front().coding);
    for (uint16_t child : {pair.child.port, second.port}) {
        const Answer a = Get(child, origin.Url(path), "Accept-Encoding: " + best + "\r\n");
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(best, FieldOf(a.head, "Content-Encoding"));
        EXPECT_EQ(test::OriginText(path), test::Decoded(best, a.body));
    }
    EXPECT_EQ(1, origin.Hits(path));
    EXPECT_TRUE(test::Stop(&second));
    EXPECT_TRUE(test::Stop(&pair.child));
    EXPECT_TRUE(test::Stop(&pair.parent));
}

}  // namespace
