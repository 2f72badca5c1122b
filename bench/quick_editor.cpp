// vk7r-bench-quick-editor: an editor that prints an acceptable address at once and ends with
// status 1, so the launcher serves on and admits the next launch.
#include <cstdio>

int main() {
  std::fputs("http://127.0.0.1:9/#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", stdout);
  std::fflush(stdout);
  return 1;
}
