# The engine's target for what the outside folder hands it: the metadata member, encrypted
# names and container bytes. The parsers are compiled with clang for coverage; the rest of the
# engine and the toolkit are linked from the sanitizer build's objects.
set(engine_fuzz_src ${CMAKE_CURRENT_LIST_DIR}/../src)
set(engine_fuzz_clang copy/filenames copy/archivepassword copy/containerbytes copy/namemapping
  foundation/cryptohelper foundation/encodings foundation/textutil)
set(engine_fuzz_sources)
foreach(name IN LISTS engine_fuzz_clang)
  list(APPEND engine_fuzz_sources ${engine_fuzz_src}/${name}.cpp)
endforeach()
list(JOIN engine_fuzz_clang "|" engine_fuzz_names)
file(GLOB_RECURSE engine_fuzz_headers CONFIGURE_DEPENDS ${engine_fuzz_src}/*.h)
ost_add_fuzzer(NAME outside_input_fuzz SECONDS 5 MAX_LEN 4096
  SOURCES ${engine_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/outside_input_fuzz.cpp
  INCLUDES ${engine_fuzz_src} ${CMAKE_CURRENT_LIST_DIR}/../include ${CMAKE_SOURCE_DIR}/platform/include
           ${CMAKE_SOURCE_DIR}/Libraries/Belvor/MxArchive/include ${JSONCPP_INCLUDE_DIRS}
  LIBS "$<FILTER:$<TARGET_OBJECTS:ostsyncpair_obj>,EXCLUDE,(/src/(${engine_fuzz_names})\\.cpp\\.o|\\.gch)$>"
       "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,\\.gch$>" "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>"
       "$<TARGET_FILE:ostplatform>" -llog4cplus -ljsoncpp -lboost_filesystem -lboost_system -lboost_thread
       -lboost_chrono -lboost_date_time -lboost_serialization
       -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
  DEPENDS ${engine_fuzz_headers} ostsyncpair_obj mxarchive_obj mxvesk_obj mxlzma_obj ostplatform
          "$<TARGET_OBJECTS:ostsyncpair_obj>" "$<TARGET_FILE:ostplatform>")
if(TARGET outside_input_fuzz_build)
  file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/outside_input_fuzz_corpus)
endif()
