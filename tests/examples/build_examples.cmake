# Installs the build into a fresh prefix and builds examples/ against it, as an
# application would be built.
include(${SOURCE_DIR}/tests/support/InstallAndBuild.cmake)
install_and_build(${SOURCE_DIR}/examples "-Wall -Wextra -Werror ${EXAMPLE_FLAGS}" "${EXAMPLE_FLAGS}")
