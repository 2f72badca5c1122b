// The route table and its handlers.
#pragma once

#include "launcher.h"
#include "localweb/server.h"

namespace app {

// The route table: "/" (the page, and every path nobody else claims), "/api/version",
// "/api/shutdown" and "/api/login". `l` must outlive serving. Fails when the page cannot be
// assembled; the error names the missing file, or is "compatibility_invalid".
platform::Error AddRoutes(localweb::Mux& routes, launcher& l);

}  // namespace app
