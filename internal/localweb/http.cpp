// Requests, answers and the route table.
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "localweb/server.h"

namespace localweb {
namespace {

using boost::urls::grammar::ci_is_equal;

void NotFound(ResponseWriter& w, Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(404);
  w.Write("404 page not found\n");
}

// Sends the browser to the cleaned path. It repeats the request there, method and body
// included (307, unlike 301/302), and that request passes the guard on its own.
void RedirectToCleanPath(ResponseWriter& w, Request& r) {
  boost::urls::url location;
  location.set_path(CleanPath(r.path));
  if (!r.query.empty()) location.set_encoded_query(r.query);
  w.SetHeader("Location", std::string(location.buffer()));
  w.SetStatus(307);
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ci_is_equal(key, name)) return value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (ci_is_equal(header.first, name)) return true;
  }
  return false;
}

void ResponseWriter::SetHeader(std::string_view name, std::string value) {
  DeleteHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void ResponseWriter::DeleteHeader(std::string_view name) {
  std::erase_if(headers_, [&](const HeaderField& h) { return ci_is_equal(h.first, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (ci_is_equal(key, name)) return value;
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  // A trailing slash names a folder and is kept, as browsers and file servers expect.
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

void Mux::Handle(std::string path, Handler handler, Runs runs) {
  Route route{std::move(handler), runs};
  if (path == "/") {
    fallback_ = std::move(route);
  } else {
    routes_.emplace_back(std::move(path), std::move(route));
  }
}

const Mux::Route& Mux::Find(const Request& request) const {
  static const Route kNotFound{NotFound, Runs::kInline};
  static const Route kRedirect{RedirectToCleanPath, Runs::kInline};
  // The guard judged the path as received; a route is only ever reached on that same path.
  if (CleanPath(request.path) != request.path) return kRedirect;
  for (const auto& [path, route] : routes_) {
    if (path == request.path) return route;
  }
  return fallback_.handler ? fallback_ : kNotFound;
}

}  // namespace localweb
