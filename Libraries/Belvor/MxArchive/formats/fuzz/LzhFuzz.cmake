# The fuzz targets of the LHA and ARJ readers: each reader's items, headers and decoder with the
# shared Huffman tables and the parts of the toolkit core and platform layer they stand on,
# compiled with clang.
set(lzh_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(lzh_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
set(lzh_fuzz_common ${lzh_fuzz_root}/archive/BaseArchiveItem.cpp ${lzh_fuzz_root}/codec/LzhHuffman.cpp)
foreach(name MxBuffer MxString CodePages MxException MemoryStream SubStream FilteredStream StreamCopy StreamFields
             MxObject MxStat MxDate LinkResolve MxCompressMethod MxCompressMethodTable Crc32)
  list(APPEND lzh_fuzz_common ${lzh_fuzz_root}/core/${name}.cpp)
endforeach()
foreach(name taskmem codepage utf winerror wintime)
  list(APPEND lzh_fuzz_common ${lzh_fuzz_platform}/src/${name}.cpp)
endforeach()
file(GLOB lzh_fuzz_headers CONFIGURE_DEPENDS
  ${lzh_fuzz_root}/core/*.h ${lzh_fuzz_root}/codec/*.h ${lzh_fuzz_root}/formats/*.h ${lzh_fuzz_root}/include/MxArchive/*.h)
ost_add_fuzzer(NAME lha_reader_fuzz SECONDS 10
  SOURCES ${lzh_fuzz_common} ${lzh_fuzz_root}/formats/LhaArchiveItem.cpp ${lzh_fuzz_root}/formats/FormatNames.cpp
          ${lzh_fuzz_root}/codec/LhaDecoder.cpp ${CMAKE_CURRENT_LIST_DIR}/lha_reader_fuzz.cpp
  INCLUDES ${lzh_fuzz_root} ${lzh_fuzz_root}/include ${lzh_fuzz_platform}/include
  DEPENDS ${lzh_fuzz_headers})
ost_add_fuzzer(NAME arj_reader_fuzz SECONDS 10
  SOURCES ${lzh_fuzz_common} ${lzh_fuzz_root}/formats/ArjArchiveItem.cpp ${lzh_fuzz_root}/formats/ArjDecoder.cpp
          ${CMAKE_CURRENT_LIST_DIR}/arj_reader_fuzz.cpp
  INCLUDES ${lzh_fuzz_root} ${lzh_fuzz_root}/include ${lzh_fuzz_platform}/include
  DEPENDS ${lzh_fuzz_headers})
# Seeds: small archives of each method, behind the byte that picks the archive road.
foreach(name lha_reader_fuzz arj_reader_fuzz)
  if(TARGET ${name}_build)
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/${name}/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  endif()
endforeach()
