# cmake -DIN=<file> -DOUT=<file.gz> -DGZIP=<gzip> -P gzip.cmake
# Compresses as Debian expects: best compression, no name and no time stamp
# in the header, so the same input always gives the same bytes.
execute_process(COMMAND "${GZIP}" -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip ${IN}: ${rc}")
endif()
