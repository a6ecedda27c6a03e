# The program's icon, drawn from its one source (packaging/icons/tesk-ipchange.svg) by Debian's
# tools: PNGs of the usual sizes (rsvg-convert, librsvg2-bin) and a Windows .ico of them
# (icotool, icoutils). Everything lands in ${CMAKE_BINARY_DIR}/icons; the target tesk_icons
# makes it. ./dev setup installs both tools.
set(TESK_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/icons/tesk-ipchange.svg)
set(TESK_ICON_SIZES 16 24 32 48 64 128 256)
set(TESK_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TESK_ICON_ICO ${TESK_ICON_DIR}/tesk-ipchange.ico)

find_program(TESK_RSVG_CONVERT rsvg-convert)
find_program(TESK_ICOTOOL icotool)
if(NOT TESK_RSVG_CONVERT OR NOT TESK_ICOTOOL)
  set(TESK_ICONS_FOUND FALSE)
  if(WIN32)
    message(FATAL_ERROR "The Windows programs carry the icon: install librsvg2-bin and icoutils "
                        "(./dev setup does).")
  endif()
  message(STATUS "rsvg-convert or icotool not found: no icons (./dev package deb needs them)")
  return()
endif()
set(TESK_ICONS_FOUND TRUE)

set(TESK_ICON_PNGS)
foreach(size ${TESK_ICON_SIZES})
  set(png ${TESK_ICON_DIR}/${size}/tesk-ipchange.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TESK_ICON_DIR}/${size}
    COMMAND ${TESK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${TESK_ICON_SVG}
    DEPENDS ${TESK_ICON_SVG}
    VERBATIM)
  list(APPEND TESK_ICON_PNGS ${png})
endforeach()

# The largest size is kept as PNG inside the .ico (--raw), as Windows Vista and later read it;
# the smaller ones as bitmaps, which every Windows reads.
list(GET TESK_ICON_PNGS -1 TESK_ICON_LARGEST)
set(TESK_ICON_SMALL ${TESK_ICON_PNGS})
list(REMOVE_ITEM TESK_ICON_SMALL ${TESK_ICON_LARGEST})
add_custom_command(
  OUTPUT ${TESK_ICON_ICO}
  COMMAND ${TESK_ICOTOOL} --create --output=${TESK_ICON_ICO} ${TESK_ICON_SMALL}
          --raw=${TESK_ICON_LARGEST}
  DEPENDS ${TESK_ICON_PNGS}
  VERBATIM)
add_custom_target(tesk_icons DEPENDS ${TESK_ICON_PNGS} ${TESK_ICON_ICO})
