@echo off
rem Qualifies the Kivex uninstall launcher on this Windows machine: runs the
rem end-to-end and unit tests of this kit against the images it holds, and
rem reports in report\ beside this file: gtest's XML (JUnit-compatible) for
rem each program run, its console output, summary.txt and summary.json.
rem
rem   run-tests.cmd [FILTER]      from an elevated Command Prompt
rem
rem FILTER, a gtest filter (Suite.Case patterns, ':'-separated), runs only the
rem cases it names. Needs nothing but cmd.exe: Windows 7 SP1 and later.
rem Exits with 0 when nothing failed, 1 when something did, 2 when it could
rem not run at all.
rem
rem This file only checks for elevation and picks the settings: kit-report.exe
rem does the rest (see kit_report.cpp), so that no path passes through cmd,
rem whose expansion a folder name with "&", "%" or parentheses could break.
rem The status is read with "if errorlevel", never from %ERRORLEVEL%, which
rem an environment variable of that name would stand in for.
setlocal EnableExtensions DisableDelayedExpansion
set "FILTER=%~1"

rem The one check for elevation: only an administrator may create a folder
rem in the Windows folder. The launcher asks for administrator rights, so
rem unelevated every case would see only error 740. (Whether a built-in
rem command such as md succeeded is read from what it left, not from its
rem status, which not every cmd sets for built-ins; and a folder is told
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

if not exist "%~dp0kit-report.exe" goto :no_kit_report
"%~dp0kit-report.exe" "%NATIVE%" "%SETTINGS%" "%FILTER%"
rem A status below 0 is a crash (an exception code): a failure too.
if errorlevel 2 exit /b 2
if errorlevel 1 exit /b 1
if not errorlevel 0 exit /b 1
exit /b 0

:no_kit_report
echo run-tests: "%~dp0kit-report.exe" is missing: unpack the whole zip into a folder of its own
exit /b 2

:not_elevated
echo run-tests: not elevated: run it from an elevated Command Prompt (Run as administrator); the launcher requires administrator rights, so every case would only see error 740
exit /b 2
