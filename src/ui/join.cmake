# Run with cmake -P: writes FIRST followed by SECOND to OUT (its folder created).
file(READ "${FIRST}" first)
file(READ "${SECOND}" second)
file(WRITE "${OUT}" "${first}${second}")
