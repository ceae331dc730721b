/* Reset entry and vector table of the STM32G031G8Ux (Cortex-M0+).
 *
 * Reset_Handler takes the chip from reset to main: stack pointer, SystemInit,
 * data initialisation, static initialisers, main. Interrupts the firmware does
 * not handle fall to Default_Handler, which spins.
 */

    .syntax unified
    .cpu cortex-m0plus
    .thumb

/* ------------------------------------------------------------------------- */
    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    /* 1. Stack pointer to the top of RAM (also when entered from a debugger,
     *    which may not load it from the table). */
    ldr r0, =_estack
    mov sp, r0

    /* 2. Vector table base. Touches no RAM data: they are not set up yet. */
    bl SystemInit

    /* 3. Initialised data: copy the initial values from flash, a word at a time. */
    ldr r0, =_sdata
    ldr r1, =_edata
    ldr r2, =_sidata
    b 2f
1:  ldr r3, [r2]
    str r3, [r0]
    adds r0, r0, #4
    adds r2, r2, #4
2:  cmp r0, r1
    blo 1b

    /* 4. Zeroed data, a word at a time. */
    ldr r0, =_sbss
    ldr r1, =_ebss
    movs r3, #0
    b 4f
3:  str r3, [r0]
    adds r0, r0, #4
4:  cmp r0, r1
    blo 3b

    /* 5. Static initialisers of the run-time library: the pre-init array,
     *    then the init array. r4/r5 survive the calls. */
    ldr r4, =__preinit_array_start
    ldr r5, =__preinit_array_end
    bl run_init_array
    ldr r4, =__init_array_start
    ldr r5, =__init_array_end
    bl run_init_array

    /* 6. main never returns; should it, stay here. */
    bl main
5:  b 5b
    .size Reset_Handler, . - Reset_Handler

/* Calls each function pointer in [r4, r5). */
    .section .text.run_init_array, "ax", %progbits
    .type run_init_array, %function
    .thumb_func
run_init_array:
    push {lr}
    b 7f
6:  ldr r0, [r4]
    adds r4, r4, #4
    blx r0
7:  cmp r4, r5
    blo 6b
    pop {pc}
    .size run_init_array, . - run_init_array

/* ------------------------------------------------------------------------- */
/* An interrupt the firmware does not use was taken: stop here. */
    .section .text.Default_Handler, "ax", %progbits
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler
    .size Default_Handler, . - Default_Handler

/* ------------------------------------------------------------------------- */
/* Vector table: 16 system entries, then interrupts 0 to 30. */
    .section .isr_vector, "a", %progbits
    .type vector_table, %object
    .global vector_table
vector_table:
    .word _estack                   /*  0 initial stack pointer */
    .word Reset_Handler             /*  1 */
    .word NMI_Handler               /*  2 */
    .word HardFault_Handler         /*  3 */
    .word 0                         /*  4 reserved */
    .word 0                         /*  5 reserved */
    .word 0                         /*  6 reserved */
    .word 0                         /*  7 reserved */
    .word 0                         /*  8 reserved */
    .word 0                         /*  9 reserved */
    .word 0                         /* 10 reserved */
    .word SVC_Handler               /* 11 */
    .word 0                         /* 12 reserved */
    .word 0                         /* 13 reserved */
    .word PendSV_Handler            /* 14 */
    .word SysTick_Handler           /* 15 */
    .word Default_Handler           /* IRQ  0 WWDG */
    .word Default_Handler           /* IRQ  1 PVD */
    .word Default_Handler           /* IRQ  2 RTC, TAMP */
    .word Default_Handler           /* IRQ  3 FLASH */
    .word Default_Handler           /* IRQ  4 RCC */
    .word EXTI0_1_IRQHandler        /* IRQ  5 */
    .word Default_Handler           /* IRQ  6 EXTI2_3 */
    .word EXTI4_15_IRQHandler       /* IRQ  7 */
    .word 0                         /* IRQ  8 none on this device */
    .word DMA1_Channel1_IRQHandler  /* IRQ  9 */
    .word Default_Handler           /* IRQ 10 DMA1 channels 2, 3 */
    .word Default_Handler           /* IRQ 11 DMA1 channels 4, 5, DMAMUX */
    .word Default_Handler           /* IRQ 12 ADC1 */
    .word Default_Handler           /* IRQ 13 TIM1 break, update, trigger */
    .word Default_Handler           /* IRQ 14 TIM1 capture/compare */
    .word TIM2_IRQHandler           /* IRQ 15 */
    .word Default_Handler           /* IRQ 16 TIM3 */
    .word Default_Handler           /* IRQ 17 LPTIM1 */
    .word Default_Handler           /* IRQ 18 LPTIM2 */
    .word Default_Handler           /* IRQ 19 TIM14 */
    .word 0                         /* IRQ 20 none on this device */
    .word Default_Handler           /* IRQ 21 TIM16 */
    .word Default_Handler           /* IRQ 22 TIM17 */
    .word Default_Handler           /* IRQ 23 I2C1 */
    .word Default_Handler           /* IRQ 24 I2C2 */
    .word Default_Handler           /* IRQ 25 SPI1 */
    .word Default_Handler           /* IRQ 26 SPI2 */
    .word Default_Handler           /* IRQ 27 USART1 */
    .word Default_Handler           /* IRQ 28 USART2 */
    .word Default_Handler           /* IRQ 29 LPUART1 */
    .word 0                         /* IRQ 30 none on this device */
    .if (. - vector_table) != 47 * 4
    .error "the vector table must hold 47 words"
    .endif
    .size vector_table, . - vector_table

/* The firmware's handlers (written with C linkage) replace these defaults. */
    .weak NMI_Handler
    .thumb_set NMI_Handler, Default_Handler
    .weak HardFault_Handler
    .thumb_set HardFault_Handler, Default_Handler
    .weak SVC_Handler
    .thumb_set SVC_Handler, Default_Handler
    .weak PendSV_Handler
    .thumb_set PendSV_Handler, Default_Handler
    .weak SysTick_Handler
    .thumb_set SysTick_Handler, Default_Handler
    .weak EXTI0_1_IRQHandler
    .thumb_set EXTI0_1_IRQHandler, Default_Handler
    .weak EXTI4_15_IRQHandler
    .thumb_set EXTI4_15_IRQHandler, Default_Handler
    .weak DMA1_Channel1_IRQHandler
    .thumb_set DMA1_Channel1_IRQHandler, Default_Handler
    .weak TIM2_IRQHandler
    .thumb_set TIM2_IRQHandler, Default_Handler
