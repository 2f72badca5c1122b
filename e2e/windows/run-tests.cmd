@echo off
rem Runs every test program in this folder; the last line says "N passed, M failed".
"%~dp0run-tests.exe"
