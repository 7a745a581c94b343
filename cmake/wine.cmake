# The environment of every test that runs a Windows program under Wine: the
# suite's own prefix, `prefix`, and nobody's beside it (for the tests that
# run the program as nobody), with Wine's own messages off.
function(wine_environment out prefix)
  set(${out} "WINEPREFIX=${prefix}" "TOKSTRIP_WINEPREFIX_NOBODY=${prefix}-nobody" "WINEDEBUG=-all" PARENT_SCOPE)
endfunction()
