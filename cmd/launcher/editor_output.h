// The editor's standard output as the launch sees it: its first line, and the rule that line
// must meet to be the address the page goes to.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace app {

// Reads the editor's first output line, without its line feed and a carriage return right
// before it; a last line without a line feed counts. Empty text when the output ends or fails
// first, or when the line and its end do not fit into 65,536 bytes.
std::string FirstLine(platform::OutputPipe& output);

// True when `line`, the editor's first output line, is an address the page may go to: an
// "http" URL on a loopback IP literal with an explicit port from 1 to 65535, no user
// information and a fragment (the editor's token) of at least 32 bytes once decoded, that
// does not lead to the launcher's own page at `launcher_origin` ("http://" and the listening
// address).
bool AcceptableAddress(std::string_view line, std::string_view launcher_origin);

}  // namespace app
