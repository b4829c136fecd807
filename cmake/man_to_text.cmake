# cmake -DPAGE=man/karven.1 -DOUT=karven.txt -P man_to_text.cmake
#
# A manual page as plain text for Windows, where there is no man: laid out
# by groff for a terminal of 80 columns, without overstrikes or escape
# sequences, lines ended with CR LF so that every editor shows them.
# Without PAGE, IN is a text file (README.md) given the same line ends.
if(PAGE)
  execute_process(COMMAND groff -man -Tascii -P-c -P-b -P-u ${PAGE}
    OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "groff could not lay out ${PAGE}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
