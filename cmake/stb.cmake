# stb_image_write and stb_image from Debian (libstb-dev), header-only: the
# probe draws its plots into PNG files with the first, the tests take
# screenshots with it and read PNG files back with the second. Only their own
# folder is put on the cross compiler's path: the rest of /usr/include is
# Linux's. The shipped DLL links none of this.
set(HOLBRIX_STB_DIR /usr/include/stb CACHE PATH "stb's headers (Debian: libstb-dev)")
if(NOT EXISTS ${HOLBRIX_STB_DIR}/stb_image_write.h)
  message(FATAL_ERROR "stb_image_write.h not found in ${HOLBRIX_STB_DIR}: install libstb-dev")
endif()
set(stb_include ${CMAKE_BINARY_DIR}/stb_include)
file(MAKE_DIRECTORY ${stb_include})
file(CREATE_LINK ${HOLBRIX_STB_DIR} ${stb_include}/stb SYMBOLIC)
# A source file that includes an implementation defines STB_IMAGE_WRITE_STATIC
# (or STB_IMAGE_STATIC) with it, so that two libraries linked into one test
# never define the same symbol.
add_library(holbrix_stb INTERFACE)
target_include_directories(holbrix_stb SYSTEM INTERFACE ${stb_include})
