# Boost for the Windows builds, header-only, from the build machine's Debian headers.
#
# The compiler sees them through a folder that holds nothing but a link named "boost", so
# that no other header of the build machine (glibc's above all) can be picked up instead of
# mingw-w64's. Boost.JSON and Boost.URL are compiled from their single-file sources, one
# translation unit each. The targets carry the names find_package(Boost) gives on Linux.
set(VK7R_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost headers used by Windows builds")
if(NOT EXISTS ${VK7R_BOOST_HEADERS}/version.hpp)
  message(FATAL_ERROR "Boost headers not found in ${VK7R_BOOST_HEADERS}")
endif()
set(include_dir ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${include_dir})
file(CREATE_LINK ${VK7R_BOOST_HEADERS} ${include_dir}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${include_dir})
# Asio's sockets.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Boost.URL's source includes <iostream> without using it. Its stream initializer would pull
# the C++ streams and every locale facet (about 1 MB) into each program, so that header is
# skipped there, by its include guard.
set(skip_url "// <iostream> is included by Boost.URL's source but not used.\n#define _GLIBCXX_IOSTREAM 1\n")
set(skip_json "")
foreach(lib json url)
  set(src ${CMAKE_BINARY_DIR}/boost_${lib}_src.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "${skip_${lib}}#include <boost/${lib}/src.hpp>\n")
  add_library(vk7r_boost_${lib} STATIC ${src})
  target_link_libraries(vk7r_boost_${lib} PUBLIC Boost::headers)
  add_library(Boost::${lib} ALIAS vk7r_boost_${lib})
endforeach()
