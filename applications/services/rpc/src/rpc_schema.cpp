// The wire contract with the host, pinned at compile time: member numbers, field numbers and
// enum values of the generated schema. A renumbered .proto stops the build here.
#include <frame.pb.h>
#include <input.pb.h>
#include <rpc.pb.h>

// Compares generated names with literal numbers, in the order members, frame, input, and then
// checks type sizes. Nothing here runs: a mismatch is a compile error. The header encoder and the
// input mapping use these names, so the numbers fixed here decide which bytes they write and
// accept.
static_assert(Quarlo_Tern_Rpc_RpcMessage_frame_tag == 1);
static_assert(Quarlo_Tern_Rpc_RpcMessage_button_event_tag == 2);
static_assert(Quarlo_Tern_Rpc_RpcMessage_touch_event_tag == 3);
static_assert(Quarlo_Tern_Rpc_RpcMessage_start_virtual_display_request_tag == 4);
static_assert(Quarlo_Tern_Rpc_RpcMessage_stop_virtual_display_request_tag == 5);
static_assert(Quarlo_Tern_Rpc_RpcMessage_rpc_session_close_request_tag == 6);

// Each field number here is below 16, so every key fits in one byte; the 21-byte stream header
// counts on that.
static_assert(Quarlo_Tern_Frame_Frame_width_tag == 1);
static_assert(Quarlo_Tern_Frame_Frame_height_tag == 2);
static_assert(Quarlo_Tern_Frame_Frame_encoding_tag == 3);
static_assert(Quarlo_Tern_Frame_Frame_pixel_format_tag == 4);
static_assert(Quarlo_Tern_Frame_Frame_data_tag == 5);
static_assert(Quarlo_Tern_Frame_Encoding_PLAIN == 0);
static_assert(Quarlo_Tern_Frame_Encoding_RUN_LENGTH == 1);
static_assert(Quarlo_Tern_Frame_Encoding_DEFLATE == 2);
static_assert(Quarlo_Tern_Frame_Encoding_DEFLATE_RUN_LENGTH == 3);
static_assert(Quarlo_Tern_Frame_PixelFormat_L8 == 0);

static_assert(Quarlo_Tern_Input_ButtonEvent_button_tag == 1);
static_assert(Quarlo_Tern_Input_ButtonEvent_action_tag == 2);
// OK and PRESS are both 0, the value of an absent field, so an empty button event means OK
// pressed.
static_assert(Quarlo_Tern_Input_Button_OK == 0);
static_assert(Quarlo_Tern_Input_Button_BACK == 1);
static_assert(Quarlo_Tern_Input_Button_KEY_1 == 2);
static_assert(Quarlo_Tern_Input_Button_KEY_2 == 3);
static_assert(Quarlo_Tern_Input_Button_POWER == 4);
static_assert(Quarlo_Tern_Input_Button_KEY_4 == 5);
static_assert(Quarlo_Tern_Input_Button_KEY_5 == 6);
static_assert(Quarlo_Tern_Input_Button_SW == 7);
static_assert(Quarlo_Tern_Input_Button_DOWN == 8);
static_assert(Quarlo_Tern_Input_Button_RIGHT == 9);
static_assert(Quarlo_Tern_Input_Button_LEFT == 10);
static_assert(Quarlo_Tern_Input_Button_UP == 11);
static_assert(Quarlo_Tern_Input_Button_PTT == 12);
static_assert(Quarlo_Tern_Input_ButtonAction_PRESS == 0);
static_assert(Quarlo_Tern_Input_ButtonAction_RELEASE == 1);

static_assert(Quarlo_Tern_Input_TouchEvent_type_tag == 1);
static_assert(Quarlo_Tern_Input_TouchEvent_x_tag == 2);
static_assert(Quarlo_Tern_Input_TouchEvent_y_tag == 3);
static_assert(Quarlo_Tern_Input_TouchEvent_pressure_tag == 4);
// An absent type likewise reads as START.
static_assert(Quarlo_Tern_Input_TouchType_START == 0);
static_assert(Quarlo_Tern_Input_TouchType_MOVE == 1);
static_assert(Quarlo_Tern_Input_TouchType_END == 2);

// The frame's pixels are allocated by the decoder (and released after each message); the
// empty requests keep nanopb's placeholder byte.
static_assert(sizeof(Quarlo_Tern_Frame_Frame::data) == sizeof(pb_bytes_array_t*));
static_assert(sizeof(Quarlo_Tern_Rpc_StartVirtualDisplayRequest) == 1);
// The input handlers copy enum fields out as 32-bit numbers, so the generated enums must be
// exactly four bytes wide.
static_assert(sizeof(Quarlo_Tern_Input_Button) == 4 && sizeof(Quarlo_Tern_Input_TouchType) == 4 &&
              sizeof(Quarlo_Tern_Frame_Encoding) == 4);
