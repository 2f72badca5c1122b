// Requests, answers and the route table.
#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <utility>
#include <vector>

#include "localweb/server.h"

namespace localweb {
namespace {

using boost::urls::grammar::ci_is_equal;

// Sends the browser to the cleaned path. It repeats the request there, method and body
// included (307, unlike 301/302), and that request passes the guard on its own.
void RedirectToCleanPath(ResponseWriter& w, Request& r) {
  // Each segment is percent-encoded on its own, so that nothing in it (a backslash, say) can
  // make the browser read the address differently from the path we cleaned.
  const std::string clean = CleanPath(r.path);
  std::string location;
  for (std::string_view rest = clean;;) {
    const std::size_t slash = rest.find('/', 1);
    location += '/';
    location += boost::urls::encode(rest.substr(1, slash - 1), boost::urls::pchars);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  if (!r.query.empty()) location += "?" + r.query;
  w.SetHeader("Location", std::move(location));
  w.SetStatus(307);
}

// The same answer as CleanPath(path) == path, without building anything: this runs for
// every request.
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t pos = 0; pos < path.size();) {
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(pos + 1, next - pos - 1);
    const bool last = next == path.size();
    if (segment == "." || segment == ".." || (segment.empty() && !last)) return false;
    pos = next;
  }
  return true;
}

}  // namespace

void NotFound(ResponseWriter& w, Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(404);
  w.Write("404 page not found\n");
}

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

ResponseWriter& ResponseWriter::operator=(ResponseWriter&& other) noexcept {
  status_ = other.status_;
  fields_ = std::move(other.fields_);
  count_ = std::exchange(other.count_, 0);
  body_ = std::move(other.body_);
  close_ = other.close_;
  return *this;
}

void ResponseWriter::Reset() {
  status_ = 200;
  count_ = 0;
  body_.clear();
  close_ = false;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  const auto set = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto it = std::find_if(fields_.begin(), set,
                         [&](const HeaderField& h) { return ci_is_equal(h.first, name); });
  if (it != set) {
    it->second.assign(value);
    // Later values of the same name go; the first keeps its place and its spelling.
    Drop(it + 1 - fields_.begin(), name);
    return;
  }
  if (count_ == fields_.size()) {
    // Made before the old fields move: `value` may be one of them.
    fields_.emplace_back(name, value);
  } else {
    fields_[count_].first.assign(name);
    fields_[count_].second.assign(value);
  }
  ++count_;
}

void ResponseWriter::DeleteHeader(std::string_view name) { Drop(0, name); }

void ResponseWriter::Drop(std::ptrdiff_t from, std::string_view name) {
  // Swapped past the end rather than destroyed, so their texts keep their room.
  auto kept = fields_.begin() + from;
  for (auto it = kept; it != fields_.begin() + static_cast<std::ptrdiff_t>(count_); ++it) {
    if (ci_is_equal(it->first, name)) continue;
    if (it != kept) std::swap(*it, *kept);
    ++kept;
  }
  count_ = static_cast<std::size_t>(kept - fields_.begin());
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers()) {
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
  if (!IsClean(request.path)) return kRedirect;
  for (const auto& [path, route] : routes_) {
    if (path == request.path) return route;
  }
  return fallback_.handler ? fallback_ : kNotFound;
}

}  // namespace localweb
