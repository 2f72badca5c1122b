// Page assembly and the asset handler. Everything is read from the built-in trees; the
// handlers keep no mutable state, so they serve any number of requests at once.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "release/release.h"
#include "ui/ui.h"

namespace ui {
namespace {

constexpr std::string_view kIconsDir = "icons";
// Empty in this build; the page shows it in small print after the platform.
constexpr std::string_view kBuildLabel = "";

struct ContentType {
  std::string_view extension, type;
};
// Scripts and stylesheets must carry their exact types: the guard forbids sniffing, so a
// module or stylesheet under any other type is refused by the browser.
constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/vnd.microsoft.icon"},
};

std::string_view TypeOf(std::string_view name) {
  for (const ContentType& c : kContentTypes) {
    if (name.ends_with(c.extension)) return c.type;
  }
  return "application/octet-stream";
}

// A folder of the tree: the files whose paths begin with its name and a slash, by the rest
// of their paths, sorted for lookups and listings.
class Folder {
 public:
  Folder(std::span<const Asset> files, std::string_view dir) {
    for (const auto& [path, bytes] : files) {
      if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/') {
        entries_.emplace_back(path.substr(dir.size() + 1), bytes);
      }
    }
    std::sort(entries_.begin(), entries_.end());
  }

  const std::string_view* Find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const Asset& a, std::string_view n) { return a.first < n; });
    return it != entries_.end() && it->first == name ? &it->second : nullptr;
  }
  const std::vector<Asset>& Entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;
};

std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Serves `name` of `folder` the way a static file server does.
void ServeFile(const Folder& folder, std::string_view name, localweb::ResponseWriter& w,
               localweb::Request& r) {
  // The raw template is never delivered: its address leads back to the folder, which for
  // the page folder is the assembled page.
  if (name == "index.html" || name.ends_with("/index.html")) {
    w.SetHeader("Location", "./");
    w.SetStatus(301);
    return;
  }
  const std::string_view* bytes = folder.Find(name);
  if (bytes == nullptr) {
    localweb::NotFound(w, r);
    return;
  }
  w.SetHeader("Content-Type", std::string(TypeOf(name)));
  w.Write(*bytes);
}

void ServeListing(const Folder& folder, localweb::ResponseWriter& w) {
  std::string body = "<!doctype html>\n<meta charset=\"utf-8\">\n<pre>\n";
  for (const auto& [name, bytes] : folder.Entries()) {
    const std::string escaped = EscapeHTML(name);
    body.append("<a href=\"").append(escaped).append("\">").append(escaped).append("</a>\n");
  }
  body += "</pre>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

std::string NotExist(std::string_view path) {
  return "open " + std::string(path) + ": file does not exist";
}

const std::string_view* FindFile(std::span<const Asset> files, std::string_view path) {
  for (const auto& [p, bytes] : files) {
    if (p == path) return &bytes;
  }
  return nullptr;
}

}  // namespace

namespace internal {

platform::Result<std::string> Assemble(std::span<const Asset> files, std::string_view dir,
                                       const Fill& fill) {
  const std::string template_path = std::string(dir) + "/index.html";
  const std::string_view* page = FindFile(files, template_path);
  if (page == nullptr) return {{}, platform::Error(NotExist(template_path))};
  const std::string identity_path = std::string(kIconsDir) + "/identity.html";
  const std::string_view* identity = FindFile(files, identity_path);
  if (identity == nullptr) return {{}, platform::Error(NotExist(identity_path))};
  if (auto [order, err] = release::Compare(fill.version, fill.version); err) return {{}, err};

  struct Placeholder {
    std::string_view marker, text;
  };
  // Each pass copies what it inserts without scanning it again.
  auto replace = [](std::string_view in, std::span<const Placeholder> placeholders) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t pos = 0; pos < in.size();) {
      const std::size_t open = in.find("{{", pos);
      if (open == std::string_view::npos) {
        out.append(in.substr(pos));
        break;
      }
      out.append(in.substr(pos, open - pos));
      const Placeholder* hit = nullptr;
      for (const Placeholder& p : placeholders) {
        if (in.substr(open).starts_with(p.marker)) hit = &p;
      }
      if (hit != nullptr) {
        out.append(hit->text);
        pos = open + hit->marker.size();
      } else {
        // One brace only: a marker may begin at the next one, as in "{{{APP_VERSION}}".
        out += '{';
        pos = open + 1;
      }
    }
    return out;
  };
  const Placeholder identity_pass[] = {{"{{APP_IDENTITY}}", *identity}};
  const Placeholder value_pass[] = {{"{{APP_VERSION}}", fill.version},
                                    {"{{APP_PLATFORM}}", fill.platform},
                                    {"{{APP_BUILD}}", fill.build}};
  return {replace(replace(*page, identity_pass), value_pass), {}};
}

}  // namespace internal

std::string_view PlatformText() { return VK7R_PLATFORM; }

localweb::Handler withIcons(std::span<const Asset> files, std::string_view dir) {
  auto icons = std::make_shared<const Folder>(files, kIconsDir);
  auto own = std::make_shared<const Folder>(files, dir);
  return [icons, own](localweb::ResponseWriter& w, localweb::Request& r) {
    const std::string_view path = r.path;
    if (path == "/icons") {
      w.SetHeader("Location", r.query.empty() ? "/icons/" : "/icons/?" + r.query);
      w.SetStatus(307);
    } else if (path == "/icons/") {
      ServeListing(*icons, w);
    } else if (path.starts_with("/icons/")) {
      ServeFile(*icons, path.substr(7), w, r);
    } else if (path == "/favicon.ico") {
      ServeFile(*icons, "favicon.ico", w, r);
    } else {
      ServeFile(*own, path.substr(1), w, r);
    }
  };
}

platform::Result<localweb::Handler> withIdentity(std::span<const Asset> files,
                                                 std::string_view dir) {
  localweb::Handler assets = withIcons(files, dir);
  auto [page, err] =
      internal::Assemble(files, dir, {release::CurrentVersion(), PlatformText(), kBuildLabel});
  if (err) return {{}, err};
  auto shared = std::make_shared<const std::string>(std::move(page));
  return {[shared, assets](localweb::ResponseWriter& w, localweb::Request& r) {
            if (r.path != "/") {
              assets(w, r);
              return;
            }
            // Every method gets the page; the server leaves the body out for HEAD.
            w.SetHeader("Content-Type", "text/html; charset=utf-8");
            w.SetHeader("Cache-Control", "no-store");
            w.Write(*shared);
          },
          {}};
}

platform::Result<localweb::Handler> Page(std::span<const Asset> files, std::string_view dir) {
  return withIdentity(files, dir);
}

}  // namespace ui
