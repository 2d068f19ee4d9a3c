# The ZIP record parsers' fuzz target: the zip/ records with the parts of the toolkit core and
# the platform layer they stand on, compiled with clang.
set(zip_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(zip_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
# The records are compiled with clang for coverage; the rest of the toolkit (the items reach the
# certificate code through their signers) is linked from the sanitizer build's objects.
set(zip_records_fuzz_clang ExtraFieldBlock ZipArchiveItem ZipArchiveItemExports ZipArchiveItemExtra
  ZipArchiveItemHeaders ZipCentralDirEnd ZipCentralExtraData ZipCentralHeader ZipExtraFields
  ZipLocalHeader)
set(zip_fuzz_sources)
foreach(name IN LISTS zip_records_fuzz_clang)
  list(APPEND zip_fuzz_sources ${zip_fuzz_root}/zip/${name}.cpp)
endforeach()
list(JOIN zip_records_fuzz_clang "|" zip_records_fuzz_names)
file(GLOB zip_fuzz_headers CONFIGURE_DEPENDS
  ${zip_fuzz_root}/core/*.h ${zip_fuzz_root}/zip/*.h ${zip_fuzz_root}/include/MxArchive/*.h
  ${zip_fuzz_platform}/include/ostplatform/*.h)
ost_add_fuzzer(NAME zip_records_fuzz SECONDS 10
  SOURCES ${zip_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/zip_records_fuzz.cpp
  INCLUDES ${zip_fuzz_root} ${zip_fuzz_root}/include ${zip_fuzz_platform}/include
  LIBS "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,(/zip/(${zip_records_fuzz_names})\\.cpp\\.o|\\.gch)$>"
       "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>" "$<TARGET_FILE:ostplatform>"
       -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
  DEPENDS ${zip_fuzz_headers} mxarchive_obj mxvesk_obj mxlzma_obj ostplatform
          "$<TARGET_OBJECTS:mxarchive_obj>" "$<TARGET_FILE:ostplatform>")

# The reader's target: the input is a whole archive, opened, scanned, every item listed and
# extracted into memory, everything extracted into a scratch folder, then read front to back.
# The reader and the records it parses are compiled with clang for coverage; the rest of the
# toolkit is linked from the sanitizer build's objects.
set(zip_reader_fuzz_clang ZipExtractArchive ZipExtractArchiveData ZipExtractArchiveDecrypt
  ZipExtractArchiveSequential ZipScanStream ZipCentralDirEnd ZipCentralHeader ZipLocalHeader
  ZipExtraFields ExtraFieldBlock ZipCentralExtraData ZipArchiveItem ZipArchiveItemExtra
  ZipArchiveItemHeaders ZipRecordLenStream)
set(zip_reader_fuzz_sources ${zip_fuzz_root}/archive/ExtractArchive.cpp)
foreach(name IN LISTS zip_reader_fuzz_clang)
  list(APPEND zip_reader_fuzz_sources ${zip_fuzz_root}/zip/${name}.cpp)
endforeach()
list(JOIN zip_reader_fuzz_clang "|" zip_reader_fuzz_names)
set(zip_reader_fuzz_skip "/(zip/(${zip_reader_fuzz_names})|archive/ExtractArchive)\\.cpp\\.o$|\\.gch$")
file(GLOB zip_reader_fuzz_headers CONFIGURE_DEPENDS ${zip_fuzz_root}/archive/*.h)
ost_add_fuzzer(NAME zip_reader_fuzz SECONDS 10 MAX_LEN 16384
  SOURCES ${zip_reader_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/zip_reader_fuzz.cpp
  INCLUDES ${zip_fuzz_root} ${zip_fuzz_root}/include ${zip_fuzz_platform}/include
  LIBS "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,${zip_reader_fuzz_skip}>"
       "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>" "$<TARGET_FILE:ostplatform>"
       -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
  DEPENDS ${zip_fuzz_headers} ${zip_reader_fuzz_headers} mxarchive_obj mxvesk_obj mxlzma_obj
          ostplatform "$<TARGET_OBJECTS:mxarchive_obj>" "$<TARGET_FILE:ostplatform>")
if(TARGET zip_reader_fuzz_build)
  file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/zip_reader_fuzz_corpus)
endif()

# The front-to-back scans' target: the input as an unseekable stream for sequential extraction,
# then listed by its local headers. The scans are compiled with clang, the rest is linked from
# the sanitizer build's objects as for the reader's target.
set(zip_sequential_fuzz_clang ZipExtractArchive ZipExtractArchiveData ZipExtractArchiveSequential
  ZipLocalExtractArchive ZipScanStream ZipLocalHeader ZipCentralHeader ZipCentralDirEnd
  ZipArchiveItemHeaders)
set(zip_sequential_fuzz_sources ${zip_fuzz_root}/archive/ExtractArchive.cpp)
foreach(name IN LISTS zip_sequential_fuzz_clang)
  list(APPEND zip_sequential_fuzz_sources ${zip_fuzz_root}/zip/${name}.cpp)
endforeach()
list(JOIN zip_sequential_fuzz_clang "|" zip_sequential_fuzz_names)
set(zip_sequential_fuzz_skip "/(zip/(${zip_sequential_fuzz_names})|archive/ExtractArchive)\\.cpp\\.o$|\\.gch$")
ost_add_fuzzer(NAME zip_sequential_fuzz SECONDS 10 MAX_LEN 16384
  SOURCES ${zip_sequential_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/zip_sequential_fuzz.cpp
  INCLUDES ${zip_fuzz_root} ${zip_fuzz_root}/include ${zip_fuzz_platform}/include
  LIBS "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,${zip_sequential_fuzz_skip}>"
       "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>" "$<TARGET_FILE:ostplatform>"
       -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
  DEPENDS ${zip_fuzz_headers} ${zip_reader_fuzz_headers} mxarchive_obj mxvesk_obj mxlzma_obj
          ostplatform "$<TARGET_OBJECTS:mxarchive_obj>" "$<TARGET_FILE:ostplatform>")
if(TARGET zip_sequential_fuzz_build)
  file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/zip_sequential_fuzz_corpus)
endif()
