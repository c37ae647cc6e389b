# The firmware set that the programs carry: the maker's images when a folder of them is given,
# else the stand-ins of this folder.
#
# Included by CMakeLists.txt, which calls tovrel_carried_firmware(). Also runs as a script, to
# check a folder without configuring a build:
#   cmake -DTOVREL_FIRMWARE_DIR=FOLDER -P CarriedFirmware.cmake
# which fails with the same message as the configuration would.

# Every file of the set, with the size that the maker's file has.
set(TOVREL_CARRIED_FILES
  # file                    bytes
  "ZEPRA_2108_QX4410.BIN"   1086140
  "ERASENVRAM.BIN"          320
)

# Sets `out_dir` to the folder whose files are carried and `out_standins` to TRUE when they are
# the stand-ins of `standin_dir`. `firmware_dir` empty: the stand-ins. Otherwise every file of
# the set must be in `firmware_dir` with its size, and none may be its stand-in; a folder that
# fails is a fatal error that names the file and what is wrong.
function(tovrel_carried_firmware firmware_dir standin_dir out_dir out_standins)
  if(firmware_dir STREQUAL "")
    set(${out_dir} "${standin_dir}" PARENT_SCOPE)
    set(${out_standins} TRUE PARENT_SCOPE)
    return()
  endif()
  get_filename_component(_dir "${firmware_dir}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "TOVREL_FIRMWARE_DIR: ${_dir} is not a folder; give the folder that "
                        "holds the maker's ZEPRA_2108_QX4410.BIN and ERASENVRAM.BIN, or leave "
                        "TOVREL_FIRMWARE_DIR empty to build with the stand-ins")
  endif()
  set(_files ${TOVREL_CARRIED_FILES})
  while(_files)
    list(POP_FRONT _files _name _bytes)
    set(_file "${_dir}/${_name}")
    if(NOT EXISTS "${_file}" OR IS_DIRECTORY "${_file}")
      message(FATAL_ERROR "TOVREL_FIRMWARE_DIR: ${_dir} has no file ${_name}; the carried "
                          "firmware set is ZEPRA_2108_QX4410.BIN (1086140 bytes) and "
                          "ERASENVRAM.BIN (320 bytes), under these names")
    endif()
    file(SIZE "${_file}" _size)
    if(NOT _size EQUAL _bytes)
      message(FATAL_ERROR "TOVREL_FIRMWARE_DIR: ${_file} holds ${_size} bytes; the maker's "
                          "${_name} holds ${_bytes}")
    endif()
    # A stand-in among the maker's files would be carried, and written, as the real one.
    set(_standin "${standin_dir}/${_name}")
    if(EXISTS "${_standin}")
      file(SHA256 "${_file}" _given)
      file(SHA256 "${_standin}" _made)
      if(_given STREQUAL _made)
        message(FATAL_ERROR "TOVREL_FIRMWARE_DIR: ${_file} is the stand-in that "
                            "resources/make-standins writes, not the maker's ${_name}; leave "
                            "TOVREL_FIRMWARE_DIR empty to build with the stand-ins")
      endif()
    endif()
  endwhile()
  set(${out_dir} "${_dir}" PARENT_SCOPE)
  set(${out_standins} FALSE PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TOVREL_FIRMWARE_DIR)
    message(FATAL_ERROR "CarriedFirmware.cmake needs -DTOVREL_FIRMWARE_DIR=FOLDER")
  endif()
  tovrel_carried_firmware("${TOVREL_FIRMWARE_DIR}" "${CMAKE_CURRENT_LIST_DIR}" _dir _standins)
  if(_standins)
    message(STATUS "carried firmware: the stand-ins of ${_dir}")
  else()
    message(STATUS "carried firmware: the maker's images in ${_dir}")
  endif()
endif()
