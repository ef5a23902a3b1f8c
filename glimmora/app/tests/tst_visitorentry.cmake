# The visitor entry: its model, its page through the screen harness, the
# screenshots, and the whole way to the gallery against a real zelvo-server.
glimmora_app_test(tst_visitorentry glimmora_testing_context)
glimmora_model_test(tst_visitorentry tst_visitorentry)
glimmora_add_screen_test(tst_visitorentrypage
  SOURCES tst_visitorentrypage.cpp
  LIBRARIES glimmora_app glimmora_testing_context)
glimmora_add_screen_test(tst_visitorentry_png
  SOURCES tst_visitorentry_png.cpp
  LIBRARIES glimmora_app glimmora_testing_context
  SCREENSHOTS)
# The fixture is added after the app; linking by name works before its
# target exists.
if(GLIMMORA_BUILD_SERVER)
  glimmora_add_screen_test(tst_visitorentry_e2e LABELS e2e
    SOURCES tst_visitorentry_e2e.cpp
    LIBRARIES glimmora_app glimmora_testing_zelvo glimmora_testing_context)
  # Under AddressSanitizer: Qt's own teardown leak of drawn photos, see the
  # file. Qt is built without frame pointers: only the slow unwinder sees
  # the Qt frames the suppressions name.
  set_property(TEST tst_visitorentry_e2e APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tst_visitorentry_lsan.supp:print_suppressions=0"
    "ASAN_OPTIONS=fast_unwind_on_malloc=0")
endif()
