/*
 * Checks path cleaning first by itself, then through Mux::Find, whose returned handler is called
 * directly on a hand-built Request and ResponseWriter. No socket or guard takes part, so a result
 * depends only on the path, the query and the registered routes.
 */
#include <gtest/gtest.h>

#include "localweb/server.h"

namespace localweb {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Only a literal final slash survives: "/icons//" loses its empty segments and gets one slash
  // back, while "/a/." ends in a dot and becomes "/a".
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/login", "/api/login"},
      {"//api/login", "/api/login"},
      {"/api//login", "/api/login"},
      {"/api/x/../login", "/api/login"},
      {"/./api/./login", "/api/login"},
      {"/../..", "/"},
      {"/icons/", "/icons/"},
      {"/icons//", "/icons/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"*", "/*"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(MuxTest, DispatchesExactlyTheCleanPaths) {
  // A path is dispatched only when cleaning leaves it as it is.
  Mux mux;
  bool dispatched = false;
  mux.Handle("/", [&](ResponseWriter&, Request&) { dispatched = true; });
  for (std::string path : {"/", "", "/a", "/a/", "/a//", "//", "/.", "/..", "/a/.", "/a/..",
                           "/a/./b", "/.a", "/..a/", "/a..", "*", "/a/b/c/"}) {
    dispatched = false;
    Request r;
    r.path = path;
    ResponseWriter w;
    mux.Find(r).handler(w, r);
    // Holds IsClean to CleanPath in both directions. Were IsClean to refuse a path that cleaning
    // leaves alone, the redirect would name that same path again.
    EXPECT_EQ(dispatched, CleanPath(path) == path) << path;
  }
}

TEST(MuxTest, ExactRoutesCatchAllAndRedirects) {
  Mux mux;
  std::string hit;
  mux.Handle("/", [&](ResponseWriter&, Request&) { hit = "page"; });
  mux.Handle("/api/login", [&](ResponseWriter&, Request&) { hit = "login"; });

  struct Case {
    std::string path, query;
    std::string want_hit;       // when dispatched
    std::string want_location;  // when redirected
  };
  // Routes match whole strings, so "/api/login/" is clean yet falls to the catch-all.
  const Case cases[] = {
      {"/api/login", "", "login", ""},
      {"/", "", "page", ""},
      {"/api/unknown", "", "page", ""},
      {"/api/login/", "", "page", ""},
      {"//api/login", "", "", "/api/login"},
      {"/api/x/../login", "a=1&b", "", "/api/login?a=1&b"},
      // A backslash must not reach the browser raw: "/\host" is read as "//host".
      {"/./\\evil.example", "", "", "/%5Cevil.example"},
      {"/..", "q=1", "", "/?q=1"},
      {"/a/./b%/", "", "", "/a/b%25/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    hit.clear();
    Request r;
    r.path = c.path;
    r.query = c.query;
    ResponseWriter w;
    mux.Find(r).handler(w, r);
    // Redirect rows leave want_hit empty, so this also checks that neither registered handler ran.
    EXPECT_EQ(hit, c.want_hit);
    if (!c.want_location.empty()) {
      EXPECT_EQ(w.status(), 307);
      EXPECT_EQ(w.GetHeader("Location"), c.want_location);
    }
  }
}

}  // namespace
}  // namespace localweb
