# The warnings that every part of the build, the suite's own project
# included, is compiled with. They are errors only where asked for, as the
# project's presets and CI do: a plain configure, a distribution's among
# them, leaves its compiler's new warnings as warnings.
option(TOKSTRIP_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wpedantic $<$<BOOL:${TOKSTRIP_WERROR}>:-Werror>)
