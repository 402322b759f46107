# Authenticode signatures for the Windows programs and the installer, made on Linux with
# osslsigncode. One script in the build folder signs one file in place; the programs are signed
# as they are linked and the installer (with its uninstaller) by NSIS as it writes them.
#
# The certificate, in this order:
#   -DSORVEL_SIGN_PKCS12=<file.p12|.pfx>             a maker's certificate and key in one file
#   -DSORVEL_SIGN_PKCS11_MODULE=<module.so> -DSORVEL_SIGN_PKCS11_KEY=<pkcs11: URI of the key>
#       -DSORVEL_SIGN_CERT=<certificate chain, PEM>  a key on a token or hardware module
#   neither: a throwaway self-signed test certificate made in <build>/signing/, said at
#       configure time; Windows does not trust it, osslsigncode verify against it does.
# -DSORVEL_SIGN_PASSWORD_FILE=<file> holds the key's password or the token's PIN (never a command
# line or the cache), -DSORVEL_SIGN_TIMESTAMP_URL=<RFC 3161 server> adds a timestamp, so that the
# signature outlives the certificate. -DSORVEL_SIGN=OFF signs nothing.
option(SORVEL_SIGN "Sign the Windows programs and the installer (osslsigncode)" ON)
set(SORVEL_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the signing certificate and key")
set(SORVEL_SIGN_PKCS11_MODULE "" CACHE FILEPATH "PKCS#11 module of the token holding the key")
set(SORVEL_SIGN_PKCS11_KEY "" CACHE STRING "pkcs11: URI of the signing key on the token")
set(SORVEL_SIGN_CERT "" CACHE FILEPATH "The signing certificate (and chain) for a token's key")
set(SORVEL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the key's password or the PIN")
set(SORVEL_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server (none by default)")

set(SORVEL_SIGN_SCRIPT "")
# Signs a program as it is linked (after -s has stripped it); called where the program is made.
function(sorvel_sign_program target)
  if(SORVEL_SIGN_SCRIPT)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${SORVEL_SIGN_SCRIPT} $<TARGET_FILE:${target}> VERBATIM)
  endif()
endfunction()
if(NOT WIN32 OR NOT SORVEL_SIGN)
  return()
endif()
find_program(SORVEL_OSSLSIGNCODE osslsigncode)
if(NOT SORVEL_OSSLSIGNCODE)
  message(FATAL_ERROR "osslsigncode is missing (scripts/setup.sh installs it); "
                      "-DSORVEL_SIGN=OFF builds unsigned programs")
endif()

set(sign_dir ${CMAKE_BINARY_DIR}/signing)
set(sign_args "")
if(SORVEL_SIGN_PKCS12)
  set(SORVEL_SIGN_WITH "the certificate in ${SORVEL_SIGN_PKCS12}")
  list(APPEND sign_args -pkcs12 ${SORVEL_SIGN_PKCS12})
elseif(SORVEL_SIGN_PKCS11_MODULE OR SORVEL_SIGN_PKCS11_KEY)
  if(NOT SORVEL_SIGN_PKCS11_MODULE OR NOT SORVEL_SIGN_PKCS11_KEY OR NOT SORVEL_SIGN_CERT)
    message(FATAL_ERROR "signing with a token needs SORVEL_SIGN_PKCS11_MODULE, "
                        "SORVEL_SIGN_PKCS11_KEY and SORVEL_SIGN_CERT")
  endif()
  set(SORVEL_SIGN_WITH "the key ${SORVEL_SIGN_PKCS11_KEY} on a token")
  list(APPEND sign_args -pkcs11module ${SORVEL_SIGN_PKCS11_MODULE} -certs ${SORVEL_SIGN_CERT}
       -key ${SORVEL_SIGN_PKCS11_KEY})
else()
  # Kept while it is valid for another day, so the build folder's signatures stay checkable.
  set(SORVEL_SIGN_TEST_CERT ${sign_dir}/test-certificate.pem)
  set(test_key ${sign_dir}/test-key.pem)
  find_program(SORVEL_OPENSSL openssl REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(valid 1)
  if(EXISTS ${SORVEL_SIGN_TEST_CERT} AND EXISTS ${test_key})
    execute_process(COMMAND ${SORVEL_OPENSSL} x509 -checkend 86400 -noout -in ${SORVEL_SIGN_TEST_CERT}
                    RESULT_VARIABLE valid OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT valid EQUAL 0)
    file(MAKE_DIRECTORY ${sign_dir})
    execute_process(
      COMMAND ${SORVEL_OPENSSL} req -x509 -newkey rsa:3072 -sha256 -days 90 -noenc
              -subj "/CN=Sorvel Agent test signing (not trusted)/O=Sorvel test build"
              -addext "basicConstraints=critical,CA:FALSE"
              -addext "keyUsage=critical,digitalSignature"
              -addext "extendedKeyUsage=codeSigning"
              -keyout ${test_key} -out ${SORVEL_SIGN_TEST_CERT}
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE made_error)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "could not make the test signing certificate: ${made_error}")
    endif()
  endif()
  set(SORVEL_SIGN_WITH "the throwaway test certificate ${SORVEL_SIGN_TEST_CERT}")
  message(STATUS "No signing certificate configured: signing with a throwaway self-signed test "
                 "certificate (${SORVEL_SIGN_TEST_CERT}); Windows will show \"Unknown publisher\". "
                 "docs/release.md says how to sign with a real one.")
  list(APPEND sign_args -certs ${SORVEL_SIGN_TEST_CERT} -key ${test_key})
endif()
if(SORVEL_SIGN_PASSWORD_FILE)
  list(APPEND sign_args -readpass ${SORVEL_SIGN_PASSWORD_FILE})
endif()
if(SORVEL_SIGN_TIMESTAMP_URL)
  list(APPEND sign_args -ts ${SORVEL_SIGN_TIMESTAMP_URL})
endif()

# One quoted word per argument (the script is sh).
set(SORVEL_SIGN_ARGS "")
foreach(arg IN LISTS sign_args)
  string(REPLACE "'" "'\\''" arg "${arg}")
  string(APPEND SORVEL_SIGN_ARGS " '${arg}'")
endforeach()
set(SORVEL_SIGN_SCRIPT ${sign_dir}/sign.sh)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh.in ${SORVEL_SIGN_SCRIPT} @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
