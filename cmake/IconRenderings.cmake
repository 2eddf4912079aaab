# SPDX-License-Identifier: MIT
# The icon's PNG renderings, made from its SVG at build time: the package installs them for the desktops,
# and the window shows them, so the application never needs Qt's SVG plugin.
set(OSKEL_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(OSKEL_RSVG_CONVERT rsvg-convert REQUIRED)

# Renders `svg` into <outputDir>/<size>x<size>/<name>.png at each size that follows `outVar`, or at
# every size of OSKEL_ICON_SIZES without any, and sets `outVar` to the files.
function(oskel_render_icon svg outputDir outVar)
    set(sizes ${ARGN})
    if(NOT sizes)
        set(sizes ${OSKEL_ICON_SIZES})
    endif()
    # Not NAME_WE, which stops at the first dot of the reverse-domain name.
    get_filename_component(name ${svg} NAME)
    string(REGEX REPLACE "\\.svg$" "" name ${name})
    set(pngs)
    foreach(size ${sizes})
        set(png ${outputDir}/${size}x${size}/${name}.png)
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${outputDir}/${size}x${size}
            COMMAND ${OSKEL_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${svg}
            DEPENDS ${svg} VERBATIM)
        list(APPEND pngs ${png})
    endforeach()
    set(${outVar} ${pngs} PARENT_SCOPE)
endfunction()
