# The live test's pieces: the message view's colour rule, the serial reading
# (message assembly, watchdog, port), the preview grid's table and the record
# writer, in plain C++; the Qt set-up of Memo1 and sg beside them.
add_library(quorin_editor_live STATIC
  core/message_colours.cpp
  core/preview_table.cpp
  core/record_writer.cpp
  core/serial_assembly.cpp
  core/serial_reader.cpp)
target_include_directories(quorin_editor_live PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorin_editor_live PUBLIC quorin_common)

add_library(quorin_editor_live_qt STATIC
  qt/message_view.cpp
  qt/preview_grid.cpp)
target_link_libraries(quorin_editor_live_qt PUBLIC quorin_editor_live Qt6::Widgets QScintilla::QScintilla)

if(QUORIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(quorin_editor_live_tests
    tests/message_colours_test.cpp
    tests/preview_table_test.cpp
    tests/record_writer_test.cpp
    tests/serial_assembly_test.cpp
    tests/serial_reader_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/pseudo_terminal.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp)
  target_include_directories(quorin_editor_live_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(quorin_editor_live_tests PRIVATE quorin_editor_live GTest::gtest GTest::gtest_main)
  target_compile_definitions(quorin_editor_live_tests PRIVATE QUORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(quorin_editor_live_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
