# PrebootAppKey: the public key PrebootAuthLauncher hands to the platform's signature check, chosen
# when the firmware is built. PREBOOT_APP_KEY names a file holding the 256-byte big-endian RSA-2048
# modulus (exponent 65537). Left empty, the build makes a key pair of its own with the openssl
# command-line tool; its private half (in the build tree only) signs the test application for the
# tests and the simulated machines. With a key of someone else's, PREBOOT_APP_SIGNING_KEY may name
# the matching private key; without it the tests that need a valid signature are skipped.
set(PREBOOT_APP_KEY "" CACHE FILEPATH "File with the 256-byte RSA-2048 modulus of PrebootAppKey (empty: generated)")
set(PREBOOT_APP_SIGNING_KEY "" CACHE FILEPATH "PEM private key matching PREBOOT_APP_KEY (tests and machines only)")

set(_key_dir "${CMAKE_BINARY_DIR}/preboot_app_key")
if(PREBOOT_APP_KEY)
  set(PREBOOT_APP_KEY_FILE "${PREBOOT_APP_KEY}")
  set(PREBOOT_APP_SIGNING_KEY_FILE "${PREBOOT_APP_SIGNING_KEY}")
  add_custom_target(preboot_app_key)
else()
  find_program(OPENSSL_COMMAND openssl REQUIRED)
  set(PREBOOT_APP_KEY_FILE "${_key_dir}/modulus.bin")
  set(PREBOOT_APP_SIGNING_KEY_FILE "${_key_dir}/private.pem")
  # RSAPublicKey in DER for a 2048-bit modulus and exponent 65537 is fixed in shape: 9 header bytes
  # (SEQUENCE, INTEGER with a leading zero), the 256 modulus bytes, then the exponent.
  add_custom_command(
    OUTPUT ${PREBOOT_APP_SIGNING_KEY_FILE} ${PREBOOT_APP_KEY_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_key_dir}
    COMMAND ${OPENSSL_COMMAND} genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048
            -pkeyopt rsa_keygen_pubexp:65537 -out ${PREBOOT_APP_SIGNING_KEY_FILE}
    COMMAND ${OPENSSL_COMMAND} rsa -in ${PREBOOT_APP_SIGNING_KEY_FILE} -RSAPublicKey_out -outform DER
            -out ${_key_dir}/public.der
    COMMAND ${CMAKE_COMMAND} -DDER=${_key_dir}/public.der -DOUT=${PREBOOT_APP_KEY_FILE}
            -P ${CMAKE_CURRENT_LIST_DIR}/modulus_from_der.cmake
    COMMENT "Generating the PrebootAppKey pair with openssl"
    VERBATIM)
  add_custom_target(preboot_app_key DEPENDS ${PREBOOT_APP_KEY_FILE})
endif()
