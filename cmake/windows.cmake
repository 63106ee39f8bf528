# Boost.JSON and fmt for Windows builds. Both are Debian's headers (the same on every system),
# reached through a folder that holds links to them alone, so that no other Linux header is in
# view of the MinGW compiler. Boost.JSON is compiled from its one source header.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost fmt)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fmt_headers INTERFACE)
target_include_directories(fmt_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt-header-only ALIAS fmt_headers)

add_library(boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cc)
target_include_directories(boost_json SYSTEM PUBLIC ${host_headers})
add_library(Boost::json ALIAS boost_json)
