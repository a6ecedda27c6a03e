# Writes a C++ source holding every file of the built page (DIST) for compiledPage()
# (src/served/compiled_page.h), into OUT. Run as a build step: cmake -DDIST=... -DOUT=... -P <this>.
# Each file goes in as one string literal of its bytes in hexadecimal, decoded when the program
# asks for the page: file(READ ... HEX) does the only per-byte work, in CMake's own C++.
if(NOT DIST OR NOT OUT)
  message(FATAL_ERROR "embed_page.cmake needs -DDIST=<built page folder> -DOUT=<source to write>")
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The built page is missing: ${DIST}/index.html does not exist.")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

set(body "// Generated from the built page by cmake/embed_page.cmake at build time; not to be edited.\n")
string(APPEND body "#include \"served/compiled_page.h\"\n\n#include <cstddef>\n\nnamespace tesk::app {\n\nnamespace {\n\n")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REPLACE "\\" "\\\\" name "${f}")
  string(REPLACE "\"" "\\\"" name "${name}")
  string(APPEND body "const char kFile${i}[] = \"${hex}\";\n")
  string(APPEND entries "    {\"${name}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND body "
struct Entry {
  const char* name;
  const char* hex;
  std::size_t size;
};

const Entry kEntries[] = {
${entries}};

unsigned char nibble(char c) {
  return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

PageFiles compiledPage() {
  PageFiles files;
  for (const Entry& e : kEntries) {
    std::string bytes(e.size, '\\0');
    for (std::size_t k = 0; k < e.size; ++k) {
      bytes[k] = static_cast<char>((nibble(e.hex[2 * k]) << 4) | nibble(e.hex[2 * k + 1]));
    }
    files.emplace(e.name, PageFile{std::move(bytes), std::string(mimeTypeFor(e.name))});
  }
  return files;
}

}  // namespace tesk::app
")

# Rewritten only when it changed, so an unchanged page compiles nothing again.
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
