@echo off
rem Qualifies the Kivex uninstall launcher on this Windows machine: runs the
rem end-to-end and unit tests of this kit against the images it holds, and
rem reports in report\ beside this file: gtest's XML (JUnit-compatible) for
rem each program run, its console output, and summary.txt.
rem
rem   run-tests.cmd [FILTER]      from an elevated Command Prompt
rem
rem FILTER, a gtest filter (Suite.Case patterns, ':'-separated), runs only the
rem cases it names. Needs nothing but cmd.exe: Windows 7 SP1 and later.
rem Works in a folder of its own under %TEMP%, removed at the end; the cases
rem remove what they add to the registry. Exits with 0 when nothing failed.
setlocal EnableExtensions DisableDelayedExpansion
set "KIT=%~dp0"
set "KIT=%KIT:~0,-1%"
set "FILTER=%~1"

rem The one check for elevation: only an administrator may create a folder
rem in the Windows folder. The launcher asks for administrator rights, so
rem unelevated every case would see only error 740. (Whether a built-in
rem command such as md succeeded is read from what it left, not from || or
rem ERRORLEVEL, which not every cmd sets for built-ins; and a folder is told
rem by "FOLDER\*", which every cmd finds only in a folder.)
set "PROBE=%SystemRoot%\kivex-elevation-check-%RANDOM%%RANDOM%"
md "%PROBE%" >nul 2>&1
if not exist "%PROBE%\*" goto :not_elevated
rd "%PROBE%"

rem 32-bit Windows runs the PE32; 64-bit Windows (x64, or ARM64 through its
rem emulation) runs the PE32 under WoW64, starting the 64-bit stand-in, and
rem the x64 twin. A 32-bit cmd on 64-bit Windows sees the machine in
rem PROCESSOR_ARCHITEW6432.
set "NATIVE=%PROCESSOR_ARCHITECTURE%"
if defined PROCESSOR_ARCHITEW6432 set "NATIVE=%PROCESSOR_ARCHITEW6432%"
set "SETTINGS=wow64 win64"
if /i "%NATIVE%"=="x86" set "SETTINGS=win32"

set "REPORT=%KIT%\report"
if exist "%REPORT%" rd /s /q "%REPORT%" >nul 2>&1
md "%REPORT%" >nul 2>&1
if not exist "%REPORT%\*" goto :no_report_folder
set "WORK=%TEMP%\kivex-qualification-%RANDOM%%RANDOM%"
md "%WORK%" >nul 2>&1
if not exist "%WORK%\*" goto :no_work_folder
set "TEMP=%WORK%"
set "TMP=%WORK%"
pushd "%WORK%"

echo run-tests: Windows %NATIVE%, settings: %SETTINGS%
for %%S in (%SETTINGS%) do (
  call :run %%S launcher_test
  call :run %%S run_and_wait_test
)

popd
rd /s /q "%WORK%" >nul 2>&1
"%KIT%\kit-report.exe" "%KIT%" "%REPORT%" "%WORK%" "%NATIVE%" "%SETTINGS%"
exit /b %ERRORLEVEL%

rem Paths may hold parentheses ("Kivex (1)"), so they are never echoed
rem inside a parenthesised block.
:no_report_folder
echo run-tests: cannot make the report folder %REPORT%
exit /b 2

:no_work_folder
echo run-tests: cannot make the work folder %WORK%
exit /b 2

rem :run SETTING PROGRAM: the program built for the setting's architecture,
rem told its setting, its report and output into the report folder.
:run
set "ARCH=win32"
if "%~1"=="win64" set "ARCH=win64"
set "KIVEX_SETTING=%~1"
echo run-tests: %~1: %~2
if defined FILTER (
  "%KIT%\%ARCH%\%~2.exe" "--gtest_output=xml:%REPORT%\%~1-%~2.xml" "--gtest_filter=%FILTER%" >"%REPORT%\%~1-%~2.log" 2>&1
) else (
  "%KIT%\%ARCH%\%~2.exe" "--gtest_output=xml:%REPORT%\%~1-%~2.xml" >"%REPORT%\%~1-%~2.log" 2>&1
)
>>"%REPORT%\runs.txt" echo %~1 %~2 %ERRORLEVEL%
exit /b 0

:not_elevated
echo run-tests: not elevated: run it from an elevated Command Prompt (Run as administrator); the launcher requires administrator rights, so every case would only see error 740
exit /b 2
