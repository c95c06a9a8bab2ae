/*
 * Gives each plug-in parameter's string ID a single named constant, defined once for every file
 * that includes this header.
 */
#pragma once

/** The fourteen parameter IDs, shared by the engine and the editor. */
namespace ParameterIds
{
    /* The string, not the constant's name, is the ID: a constant can be renamed freely, but
       editing a string changes that ID for everything that uses it. */
    inline constexpr const char* drive      = "driveKnob";
    inline constexpr const char* output     = "outputKnob";
    inline constexpr const char* inputTrim  = "intrimKnob";
    inline constexpr const char* outputTrim = "outtrimKnob";
    inline constexpr const char* dryMix     = "drymixKnob";
    inline constexpr const char* lowPass    = "lpKnob";
    inline constexpr const char* highPass   = "hpKnob";
    inline constexpr const char* overDrive  = "overDriveButton";
    inline constexpr const char* typeT      = "typeTbutton";
    inline constexpr const char* typeP1     = "typeP1button";
    inline constexpr const char* typeP2     = "typeP2button";
    inline constexpr const char* link       = "linkOnOfFButton";
    inline constexpr const char* ultra      = "ultraButton";
    inline constexpr const char* power      = "powerButton";
}
