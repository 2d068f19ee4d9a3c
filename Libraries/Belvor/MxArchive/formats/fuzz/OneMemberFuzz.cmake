# Fuzz targets of the readers of one-member files (gzip, bzip2, the text encodings, BinHex): the
# input is a whole file. The reader, its item, its decoders and the shared one-member code are
# compiled with clang for coverage; the rest of the toolkit is linked from the sanitizer build's
# objects.
set(cf_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
set(cf_fuzz_platform ${CMAKE_SOURCE_DIR}/platform)
file(GLOB cf_fuzz_headers CONFIGURE_DEPENDS
  ${cf_fuzz_root}/formats/*.h ${cf_fuzz_root}/archive/*.h ${cf_fuzz_root}/codec/*.h
  ${CMAKE_CURRENT_LIST_DIR}/single_member_fuzz.h)
function(cf_add_reader_fuzzer name)
  set(clang_sources ${ARGN})
  set(sources)
  set(names)
  foreach(path IN LISTS clang_sources)
    list(APPEND sources ${cf_fuzz_root}/${path}.cpp)
    list(APPEND names ${path})
  endforeach()
  list(JOIN names "|" skip_names)
  ost_add_fuzzer(NAME ${name} SECONDS 10 MAX_LEN 16384
    SOURCES ${sources} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    INCLUDES ${cf_fuzz_root} ${cf_fuzz_root}/include ${cf_fuzz_platform}/include
    LIBS "$<FILTER:$<TARGET_OBJECTS:mxarchive_obj>,EXCLUDE,(/(${skip_names})\\.cpp\\.o|\\.gch)$>"
         "$<TARGET_OBJECTS:mxvesk_obj>" "$<TARGET_OBJECTS:mxlzma_obj>" "$<TARGET_FILE:ostplatform>"
         -lcrypto -lwavpack -lbz2 -lldap -llber -lmspack -larchive -lpthread
    DEPENDS ${cf_fuzz_headers} mxarchive_obj mxvesk_obj mxlzma_obj ostplatform
            "$<TARGET_OBJECTS:mxarchive_obj>" "$<TARGET_FILE:ostplatform>")
  if(TARGET ${name}_build)
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/seeds/${name}/ DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  endif()
endfunction()
cf_add_reader_fuzzer(gzip_reader_fuzz formats/GZipExtractArchive formats/GZipArchiveItem
  formats/SingleMemberExtractArchive)
cf_add_reader_fuzzer(bzip2_reader_fuzz formats/BZip2ExtractArchive formats/BZip2ArchiveItem
  formats/SingleMemberExtractArchive codec/BZip2ExtractStream)
cf_add_reader_fuzzer(uu_reader_fuzz formats/UUDecodeArchive formats/UUArchiveItem formats/Base64BodyStream
  formats/SingleMemberExtractArchive core/DecodeStream core/LineStream)
cf_add_reader_fuzzer(binhex_reader_fuzz formats/BinHexExtractArchive formats/BinHexDecodeStream
  formats/SingleMemberExtractArchive core/DecodeStream core/LineStream)
# The TAR reader as a whole uses the same sink and runner shape.
cf_add_reader_fuzzer(tar_reader_fuzz formats/TarExtractArchive formats/TarArchiveItem formats/TarHeader)
cf_add_reader_fuzzer(compress_reader_fuzz formats/CompressLZWExtractArchive formats/CompressLZWArchiveItem
  formats/SingleMemberExtractArchive codec/CompressLZWExtractStream codec/LzwDecoder)
