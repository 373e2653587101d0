# Windows only: tray-dictation.exe is a windowed program without a console, carries its icon and the
# wxWidgets resources, and is linked statically (see the toolchain file), so it runs as one file beside
# start.wav and stop.wav.
set_target_properties(tray-dictation PROPERTIES WIN32_EXECUTABLE ON)
set(program_resources ${PROJECT_SOURCE_DIR}/resources/windows/tray-dictation.rc)
target_sources(tray-dictation PRIVATE ${program_resources})
# windres finds icon.ico and wx/msw/wx.rc through the include path.
find_package(wxWidgets REQUIRED COMPONENTS core base)
set_property(SOURCE ${program_resources} TARGET_DIRECTORY tray-dictation APPEND PROPERTY
             INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/resources ${wxWidgets_INCLUDE_DIRS})
