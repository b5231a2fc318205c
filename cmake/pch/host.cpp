// The file the precompiled headers of cmake/Precompiled.cmake are built for.
