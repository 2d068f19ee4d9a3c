# Fuzz targets of the CAB and RAR readers: the cabinet and RAR layers of the platform (our code
# around libmspack and libarchive, where the archives are parsed), compiled with clang, each fed
# whole archive files from memory or a scratch file. Seeds: small archives of each kind.
set(cr_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
function(cr_add_layer_fuzzer name layer lib)
  ost_add_fuzzer(NAME ${name} SECONDS 10 MAX_LEN 16384
    SOURCES ${cr_fuzz_platform}/src/${layer}.cpp ${cr_fuzz_platform}/src/utf.cpp ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    INCLUDES ${cr_fuzz_platform}/include
    LIBS ${lib}
    DEPENDS ${cr_fuzz_platform}/include/ostplatform/${layer}.h)
  if(TARGET ${name}_build AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/seeds/${name})
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/${name}/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  endif()
endfunction()
cr_add_layer_fuzzer(cab_reader_fuzz cabinet -lmspack)
cr_add_layer_fuzzer(rar_reader_fuzz rarlib -larchive)
