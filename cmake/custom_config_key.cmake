# The key that signs custom.txt is an Ed25519 public key: 32 bytes, which standard base64 writes
# as 44 characters, the last "=". The 43 characters before it carry 258 bits, so the last of them
# is one whose two low bits are zero: the service's decoder refuses any other text, and a key it
# cannot decode makes the service ignore every custom configuration without a word.

# Sets <out> to what is wrong with <key>, or to the empty text when it is such a key.
function(korvel_custom_config_key_problem key out)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44)
        set(problem "it has ${length} characters, a 32-byte key in standard base64 has 44")
    elseif(NOT key MATCHES "^[A-Za-z0-9+/]+=$")
        set(problem "standard base64 has only A-Z, a-z, 0-9, + and /, then one \"=\" here")
    elseif(NOT key MATCHES "[AEIMQUYcgkosw048]=$")
        set(problem "its 43rd character holds bits beyond the 32 bytes, which no encoder sets")
    else()
        set(problem "")
    endif()
    set(${out} "${problem}" PARENT_SCOPE)
endfunction()
