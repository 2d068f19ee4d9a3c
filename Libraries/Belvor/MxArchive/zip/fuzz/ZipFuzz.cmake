# The ZIP record parsers' fuzz target: the zip/ records with the parts of the toolkit core and
# the platform layer they stand on, compiled with clang.
set(zip_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(zip_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
# The records' target keeps to the records: the reader and the writer stand on the whole toolkit.
set(zip_fuzz_sources)
foreach(name ExtraFieldBlock ZipArchiveItem ZipArchiveItemExports ZipArchiveItemExtra
             ZipArchiveItemHeaders ZipCentralDirEnd ZipCentralExtraData ZipCentralHeader
             ZipExtraFields ZipLocalHeader)
  list(APPEND zip_fuzz_sources ${zip_fuzz_root}/zip/${name}.cpp)
endforeach()
foreach(name MxBuffer MxString CodePages MxException MemoryStream StreamCopy StreamFields
             MxObject MxStat MxDate Crc32 MxCompressMethod MxCompressMethodTable LinkResolve)
  list(APPEND zip_fuzz_sources ${zip_fuzz_root}/core/${name}.cpp)
endforeach()
list(APPEND zip_fuzz_sources ${zip_fuzz_root}/archive/BaseArchiveItem.cpp
  ${zip_fuzz_root}/crypto/CryptoAlgTable.cpp)
foreach(name taskmem codepage utf winerror wintime)
  list(APPEND zip_fuzz_sources ${zip_fuzz_platform}/src/${name}.cpp)
endforeach()
file(GLOB zip_fuzz_headers CONFIGURE_DEPENDS
  ${zip_fuzz_root}/core/*.h ${zip_fuzz_root}/zip/*.h ${zip_fuzz_root}/include/MxArchive/*.h
  ${zip_fuzz_platform}/include/ostplatform/*.h)
ost_add_fuzzer(NAME zip_records_fuzz SECONDS 10
  SOURCES ${zip_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/zip_records_fuzz.cpp
  INCLUDES ${zip_fuzz_root} ${zip_fuzz_root}/include ${zip_fuzz_platform}/include
  LIBS -lcrypto
  DEPENDS ${zip_fuzz_headers})
