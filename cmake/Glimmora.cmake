# Project-wide helpers: warnings for our own sources, sanitizers.

if(GLIMMORA_SANITIZE)
  add_compile_options(-fsanitize=${GLIMMORA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${GLIMMORA_SANITIZE})
endif()

# Each flag is asked of the compiler first: GCC knows -Wshadow=local,
# clang calls the same warning -Wshadow-uncaptured-local.
include(CheckCXXCompilerFlag)
set(GLIMMORA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
foreach(flag -Wshadow=local -Wshadow-uncaptured-local)
  string(MAKE_C_IDENTIFIER "GLIMMORA_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    list(APPEND GLIMMORA_WARNING_FLAGS ${flag})
    break()
  endif()
endforeach()
if(GLIMMORA_WERROR)
  list(APPEND GLIMMORA_WARNING_FLAGS -Werror)
endif()

# Warnings apply to the C/C++ files we wrote, not to what moc, rcc or the QML
# compiler generate into the build tree: those are not ours to fix. Call it
# after all sources of the target are listed.
function(glimmora_warnings target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${dir}")
    if(NOT abs MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()
    endif()
    set_property(SOURCE "${abs}" DIRECTORY "${dir}" APPEND PROPERTY COMPILE_OPTIONS ${GLIMMORA_WARNING_FLAGS})
  endforeach()
endfunction()

# QML modules are static libraries, each with a plugin that registers its
# types; linking a plugin imports it (Qt links the plugin's initializer into
# every executable that links the plugin). A module names the Glimmora
# modules it uses in its qt_add_qml_module's DEPENDENCIES (as URIs) and then
# calls glimmora_qml_module(<target>) once its own target_link_libraries are
# done. That links the backing and plugin targets of exactly those modules,
# PUBLIC, so an executable that loads a page gets what the page imports and
# nothing else; a module never links another QML module any other way
# (glimmora_qml_modules_done checks). At
# build time every QML and C++ file of the module is checked: an
# `import Glimmora.X` line or a page loaded by its qrc:/Glimmora/X/... URL
# of a module not in DEPENDENCIES fails the build, naming file and line.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(GLIMMORA_QML_IMPORT_CHECK "${CMAKE_CURRENT_LIST_DIR}/check_qml_imports.py")
function(glimmora_qml_module target)
  get_target_property(uri ${target} QT_QML_MODULE_URI)
  if(NOT uri)
    message(FATAL_ERROR "glimmora_qml_module(${target}): call it after qt_add_qml_module(${target} ...)")
  endif()
  string(REPLACE "." "_" key "${uri}")
  set_property(GLOBAL PROPERTY GLIMMORA_QML_TARGET_${key} ${target})
  set_property(TARGET ${target} PROPERTY GLIMMORA_QML_URI "${uri}")
  set_property(GLOBAL APPEND PROPERTY GLIMMORA_QML_MODULES ${target})

  get_target_property(dependencies ${target} QT_QML_MODULE_DEPENDENCIES)
  set(declared)
  foreach(entry IN LISTS dependencies)
    # An entry is "URI" or "URI version".
    string(REGEX REPLACE " .*" "" dep "${entry}")
    if(NOT dep MATCHES "^Glimmora\\.")
      continue()
    endif()
    string(REPLACE "." "_" dep_key "${dep}")
    get_property(dep_target GLOBAL PROPERTY GLIMMORA_QML_TARGET_${dep_key})
    if(NOT dep_target)
      message(FATAL_ERROR "${target} depends on ${dep}, which is not defined (yet): its folder must be "
        "added before ${target}'s in glimmora/CMakeLists.txt")
    endif()
    list(APPEND declared "${dep}")
    set_property(TARGET ${target} APPEND PROPERTY GLIMMORA_QML_DECLARED ${dep_target} ${dep_target}plugin)
    target_link_libraries(${target} PUBLIC ${dep_target} ${dep_target}plugin)
  endforeach()
  # For the README's layout table (glimmora_qml_modules_done).
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${source_dir}")
  list(JOIN declared "," declared_text)
  set_property(GLOBAL APPEND_STRING PROPERTY GLIMMORA_QML_MODULE_ROWS "${folder}/ ${uri} ${declared_text}\n")

  # The files to check: everything the module was given, QML and C++.
  get_target_property(sources ${target} SOURCES)
  set(files)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(qml|js|cpp|h)$")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0 OR NOT EXISTS "${abs}")
      continue()
    endif()
    list(APPEND files "${abs}")
  endforeach()
  list(REMOVE_DUPLICATES files)
  # The check's input as a file, one entry a line: a list in a custom
  # command's argument would come apart at its semicolons.
  set(content "module ${uri}\ntarget ${target}\nroot ${PROJECT_SOURCE_DIR}\n")
  foreach(dep IN LISTS declared)
    string(APPEND content "declared ${dep}\n")
  endforeach()
  foreach(file IN LISTS files)
    string(APPEND content "file ${file}\n")
  endforeach()
  set(inputs "${CMAKE_CURRENT_BINARY_DIR}/${target}_qml_imports.txt")
  file(CONFIGURE OUTPUT "${inputs}" CONTENT "${content}" @ONLY)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_qml_imports.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND Python3::Interpreter "${GLIMMORA_QML_IMPORT_CHECK}" "${inputs}" "${stamp}"
    DEPENDS ${files} "${inputs}" "${GLIMMORA_QML_IMPORT_CHECK}"
    COMMENT "Checking the Glimmora modules ${target} uses against its DEPENDENCIES"
    VERBATIM)
  add_custom_target(${target}_qml_imports DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_qml_imports)
endfunction()

# Once every module is defined (the end of glimmora/CMakeLists.txt): no
# module links another QML module, or its plugin, that it does not declare
# (one linked by hand would work at run time unseen, the very hole
# DEPENDENCIES closes), and the modules with their DEPENDENCIES are written
# to <table>, one "folder/ URI dep,dep" a line, for the check of the
# README's layout table.
function(glimmora_qml_modules_done table)
  get_property(modules GLOBAL PROPERTY GLIMMORA_QML_MODULES)
  foreach(module IN LISTS modules)
    get_target_property(declared ${module} GLIMMORA_QML_DECLARED)
    get_target_property(linked ${module} LINK_LIBRARIES)
    foreach(lib IN LISTS linked)
      string(REGEX REPLACE "plugin$" "" backing "${lib}")
      if(TARGET "${backing}" AND NOT lib IN_LIST declared)
        get_target_property(lib_uri ${backing} GLIMMORA_QML_URI)
        if(lib_uri)
          message(FATAL_ERROR "${module} links ${lib} (${lib_uri}) by hand: "
            "name ${lib_uri} in DEPENDENCIES of its qt_add_qml_module instead")
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(rows GLOBAL PROPERTY GLIMMORA_QML_MODULE_ROWS)
  file(CONFIGURE OUTPUT "${table}" CONTENT "${rows}" @ONLY)
endfunction()

# An executable that loads pages of the given QML modules (and, through
# their DEPENDENCIES, of what those pages import).
function(glimmora_link_qml_modules target)
  foreach(module IN LISTS ARGN)
    get_target_property(uri ${module} GLIMMORA_QML_URI)
    if(NOT uri)
      message(FATAL_ERROR "glimmora_link_qml_modules(${target}): ${module} is not a Glimmora QML module")
    endif()
    target_link_libraries(${target} PRIVATE ${module} ${module}plugin)
  endforeach()
endfunction()

# Tests carry labels, and scripts/test selects by label, never by name:
#   server       zelvo-server's own suites
#   e2e          the app against a real zelvo-server process
#   screenshots  renders screen states to PNG files
#   realtime     measures real time (a countdown in step): runs alone
#   keyring      needs the private Secret Service of run-with-keyring.sh
#   asan         built and run once more under AddressSanitizer and UBSan
#   bench        a benchmark, not part of the test run
#   deploy       deployment files (systemd units) checked as the target reads them
#   unit         in this process, no server process: the areas' handlers on a
#                stand in a temporary folder, the app's models on TestContext;
#                `ctest --preset dev -L unit` while working
# An executable whose test is labelled asan joins the asan_tests target,
# which the sanitizer build builds instead of everything.
add_custom_target(asan_tests)
function(glimmora_asan target)
  add_dependencies(asan_tests ${target})
endfunction()

# A GoogleTest executable's tests, each a test of its own, with labels and
# optionally RUN_SERIAL. gtest_discover_tests hands PROPERTIES on as one flat
# list, so two labels come apart ("LABELS server asan" labels only "server");
# the labels are set instead by a script that runs once the tests are known.
include(GoogleTest)
function(glimmora_gtest target)
  cmake_parse_arguments(arg "RUN_SERIAL" "" "LABELS" ${ARGN})
  set(props DISCOVERY_TIMEOUT 30 TEST_LIST ${target}_TESTS)
  if(arg_RUN_SERIAL)
    list(APPEND props PROPERTIES RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} ${props})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  if("asan" IN_LIST arg_LABELS)
    glimmora_asan(${target})
  endif()
endfunction()
