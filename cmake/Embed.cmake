# Builds files into the program as read-only bytes.
#
#   vk7r_embed(<target> NAMESPACE <ns> FUNCTION <fn> BASE_DIR <dir> FILES <file>...)
#
# generates a source file for <target> that defines
#
#   std::span<const std::pair<std::string_view, std::string_view>> <ns>::<fn>();
#
# listing each file's path relative to BASE_DIR and its bytes, in the order given. The
# caller declares the function in one of its own headers.
set(VK7R_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFiles.cmake)

function(vk7r_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;BASE_DIR" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_FUNCTION}.cpp)
  set(abs_files)
  foreach(f IN LISTS E_FILES)
    list(APPEND abs_files ${E_BASE_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            -DBASE_DIR=${E_BASE_DIR} "-DFILES=${E_FILES}" -P ${VK7R_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${VK7R_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
