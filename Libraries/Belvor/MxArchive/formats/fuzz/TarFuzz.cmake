# The TAR header reader's fuzz target: the TAR item with the parts of the toolkit core and the
# platform layer it stands on, compiled with clang.
set(tar_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(tar_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
set(tar_fuzz_sources ${tar_fuzz_root}/formats/TarArchiveItem.cpp ${tar_fuzz_root}/formats/TarHeader.cpp
  ${tar_fuzz_root}/formats/FormatNames.cpp ${tar_fuzz_root}/archive/BaseArchiveItem.cpp)
foreach(name MxBuffer MxString CodePages MxException MemoryStream StreamCopy StreamFields
             MxObject MxStat MxDate LinkResolve MxCompressMethod MxCompressMethodTable)
  list(APPEND tar_fuzz_sources ${tar_fuzz_root}/core/${name}.cpp)
endforeach()
foreach(name taskmem codepage utf winerror wintime)
  list(APPEND tar_fuzz_sources ${tar_fuzz_platform}/src/${name}.cpp)
endforeach()
file(GLOB tar_fuzz_headers CONFIGURE_DEPENDS
  ${tar_fuzz_root}/core/*.h ${tar_fuzz_root}/formats/*.h ${tar_fuzz_root}/include/MxArchive/*.h)
ost_add_fuzzer(NAME tar_header_fuzz SECONDS 10
  SOURCES ${tar_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/tar_header_fuzz.cpp
  INCLUDES ${tar_fuzz_root} ${tar_fuzz_root}/include ${tar_fuzz_platform}/include
  DEPENDS ${tar_fuzz_headers})
