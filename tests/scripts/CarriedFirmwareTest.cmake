# The check of TOVREL_FIRMWARE_DIR (resources/CarriedFirmware.cmake), run as the configuration
# runs it, on folders made here:
#   cmake -DSOURCE=REPOSITORY -DWORK=EMPTY_FOLDER -P CarriedFirmwareTest.cmake
foreach(_var SOURCE WORK)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "CarriedFirmwareTest.cmake needs -D${_var}=...")
  endif()
endforeach()
set(_check ${SOURCE}/resources/CarriedFirmware.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A folder `name` with a ZEPRA image of `zepra` bytes and an applet of `applet` bytes (0: no
# file), filled with `fill`.
function(make_folder name zepra applet fill)
  file(MAKE_DIRECTORY ${WORK}/${name})
  foreach(_pair "ZEPRA_2108_QX4410.BIN:${zepra}" "ERASENVRAM.BIN:${applet}")
    string(REPLACE ":" ";" _pair "${_pair}")
    list(GET _pair 0 _file)
    list(GET _pair 1 _bytes)
    if(_bytes GREATER 0)
      string(REPEAT "${fill}" ${_bytes} _text)
      file(WRITE ${WORK}/${name}/${_file} "${_text}")
    endif()
  endforeach()
endfunction()

make_folder(maker 1086140 320 "m")
make_folder(no-applet 1086140 0 "m")
make_folder(short-image 1000 320 "m")
make_folder(long-applet 1086140 321 "m")
file(MAKE_DIRECTORY ${WORK}/copied)
file(COPY ${SOURCE}/resources/ZEPRA_2108_QX4410.BIN DESTINATION ${WORK}/copied)
make_folder(copied 0 320 "m")

# name | folder given | result (0 or not) | what the output says (no ";" in a field)
set(_cases
  "stand-ins|EMPTY|0|carried firmware: the stand-ins of"
  "maker's images|${WORK}/maker|0|carried firmware: the maker's images in ${WORK}/maker"
  "relative to the current folder|maker|0|the maker's images in ${WORK}/maker"
  "no folder|${WORK}/missing|1|${WORK}/missing is not a folder"
  "a file missing|${WORK}/no-applet|1|${WORK}/no-applet has no file ERASENVRAM.BIN"
  "an image too short|${WORK}/short-image|1|ZEPRA_2108_QX4410.BIN holds 1000 bytes"
  "an applet too long|${WORK}/long-applet|1|ERASENVRAM.BIN holds 321 bytes"
  "a stand-in among them|${WORK}/copied|1|ZEPRA_2108_QX4410.BIN is the stand-in that resources/make-standins writes"
)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _folder)
  list(GET _fields 2 _expected)
  list(GET _fields 3 _says)
  if(_folder STREQUAL "EMPTY")
    set(_folder "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DTOVREL_FIRMWARE_DIR=${_folder} -P ${_check}
                  WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  # Messages are wrapped at the terminal's width: compare without line ends.
  string(REGEX REPLACE "[ \n]+" " " _text "${_out}${_err}")
  set(_ok TRUE)
  if(_expected EQUAL 0 AND NOT _result EQUAL 0)
    set(_ok FALSE)
  elseif(NOT _expected EQUAL 0 AND _result EQUAL 0)
    set(_ok FALSE)
  endif()
  string(FIND "${_text}" "${_says}" _at)
  if(_at EQUAL -1)
    set(_ok FALSE)
  endif()
  if(NOT _ok)
    message(SEND_ERROR "${_name}: exit ${_result}, expected ${_expected}, and '${_says}' in:\n${_text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
