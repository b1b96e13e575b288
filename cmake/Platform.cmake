# Seams between the platforms: a folder's sources ending in Posix.cpp or Linux.cpp are the
# POSIX side, those ending in Win32.cpp the Windows side; the build keeps the one it targets.
function(sorbel_platform_sources variable)
    if(WIN32)
        list(FILTER ${variable} EXCLUDE REGEX "(Posix|Linux)\\.cpp$")
    else()
        list(FILTER ${variable} EXCLUDE REGEX "Win32\\.cpp$")
    endif()
    set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()
