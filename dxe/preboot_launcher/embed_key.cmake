# Writes the C++ definition of PrebootAppKey from the modulus file.
# cmake -DKEY=modulus.bin -DOUT=preboot_app_key.cpp -P embed_key.cmake
file(READ "${KEY}" hex HEX)
string(LENGTH "${hex}" n)
if(NOT n EQUAL 512)
  message(FATAL_ERROR "${KEY}: PrebootAppKey must be exactly 256 bytes (the RSA-2048 modulus)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f], ){12})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${KEY}: PrebootAppKey, the public modulus of the application's signing key.\n"
  "#include \"protocol/preboot_auth_launch.h\"\n\n"
  "// Declared extern first: a const object alone would have internal linkage.\n"
  "extern CONST UINT8 PrebootAppKey[PREBOOT_APP_KEY_SIZE];\n"
  "CONST UINT8 PrebootAppKey[PREBOOT_APP_KEY_SIZE] = {\n    ${bytes}\n};\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
