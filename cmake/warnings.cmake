# The warnings that every part of the build, the suite's own project
# included, is compiled with.
option(TOKSTRIP_WERROR "Treat compiler warnings as errors" ON)
add_compile_options(-Wall -Wextra -Wpedantic $<$<BOOL:${TOKSTRIP_WERROR}>:-Werror>)
