# The method decoders' fuzz target: the decoder streams and their cores compiled with clang for
# coverage, the rest of the toolkit linked from the sanitizer build's objects.
set(codec_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(codec_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
set(codec_fuzz_clang LZMAExtractStream LzmaCb ShrunkExtractStream UnshrinkCb VeskImplodeExtractStream
  ExplodeCb VeskExtractStream ZOS_CMPSCExtractStream CmpscCb WavPackExtractStream)
set(codec_fuzz_sources)
foreach(name IN LISTS codec_fuzz_clang)
  list(APPEND codec_fuzz_sources ${codec_fuzz_root}/codec/${name}.cpp)
endforeach()
list(JOIN codec_fuzz_clang "|" codec_fuzz_names)
file(GLOB codec_fuzz_headers CONFIGURE_DEPENDS ${codec_fuzz_root}/codec/*.h ${codec_fuzz_root}/core/*.h)
ost_add_fuzzer(NAME codec_decoders_fuzz SECONDS 10 MAX_LEN 16384
  SOURCES ${codec_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/codec_decoders_fuzz.cpp
  INCLUDES ${codec_fuzz_root} ${codec_fuzz_root}/include ${codec_fuzz_platform}/include
  LIBS "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,(/codec/(${codec_fuzz_names})\\.cpp\\.o|\\.gch)$>"
       "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>" "$<TARGET_FILE:ostplatform>"
       -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
  DEPENDS ${codec_fuzz_headers} mxarchive_obj mxvesk_obj mxlzma_obj ostplatform
          "$<TARGET_OBJECTS:mxarchive_obj>" "$<TARGET_FILE:ostplatform>")
if(TARGET codec_decoders_fuzz_build)
  file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/codec_decoders_fuzz_corpus)
endif()
