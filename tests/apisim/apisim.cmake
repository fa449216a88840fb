# ksu_use_apisim(<test target>): builds the simulator fixture into a test and
# tells it where apisim.py lives and where its certificates are kept (made at
# test time, once per build tree, renewed daily).
function(ksu_use_apisim target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/apisim/fixture.cpp)
  target_compile_definitions(${target} PRIVATE
    KSU_APISIM_DIR="${PROJECT_SOURCE_DIR}/tests/apisim"
    KSU_TEST_CERT_DIR="${PROJECT_BINARY_DIR}/test-certs")
endfunction()
