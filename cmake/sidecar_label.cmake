# The 12-byte label from which the sealed configuration's keys are derived. Every build
# that must open the same tarnvale.conf files (the program, its tests, the fuzz targets)
# includes this file, so they all use the same value.
set(TARNVALE_SIDECAR_KEY_LABEL "tarnvale-sc1" CACHE STRING
    "12-byte label the sealed configuration keys are derived from")
string(LENGTH "${TARNVALE_SIDECAR_KEY_LABEL}" _label_length)
if(NOT _label_length EQUAL 12)
  message(FATAL_ERROR "TARNVALE_SIDECAR_KEY_LABEL must be exactly 12 bytes")
endif()
